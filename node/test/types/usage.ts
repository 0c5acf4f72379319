// A program on the package as its types say it: compiled by the types test with tsc --strict,
// each line marked @ts-expect-error a misuse that the types must refuse.
import kiv, { openBoard, files, KivError, HeldError, Board, BoardRecord, FileInfo } from 'kiv';

async function main(nodeDirectory: string): Promise<void> {
  const controller = new AbortController();
  const board: Board = await openBoard(nodeDirectory, { fastHandOff: true, waitSeconds: 5, signal: controller.signal });
  const node: BoardRecord = await board.read('NODE.DAT');
  const level: number = node.NodeSecurityLevel as number;
  await board.write('NODE.DAT', 1, { ...node, NodeSecurityLevel: level + 1 });
  const users: BoardRecord[] = await board.readRecords('USERS.DAT', 1, 2, { signal: controller.signal });
  await board.writeRecords('USERS.DAT', 1, users);
  const previous = await board.change('USERS.SUP', 1, 'WaitingMessages', 3, { entry: 0 });
  const count: number = await board.count('Mnnnn.IDX', { conference: 1 });
  const found: number | null = await board.findUser(2654435761);
  const message: number | null = (await board.findMessage(1, 5)) ?? (await board.nextMessage(1, 5));
  await board.messagesCounted(1, 2, 1);
  await board.adjustWaiting(1, 1, -1);
  await board.copyFile('NODE.DAT', 'NODE.BAK');
  const size: number = board.recordSize('USERS.SUP') + board.conferences + board.fileAreas;
  const main: string = board.mainDirectory;
  const table: readonly FileInfo[] = files();
  const kind: 'signed' | 'unsigned' | 'text' | 'bytes' = table[0].parts[0].fields[0].kind;
  console.log(previous, count, found, message, size, main, kind, kiv.openBoard === openBoard, board.closed);
  await board[Symbol.asyncDispose]();
  await board.close();
  try {
    await board.read('NODE.DAT');
  } catch (error) {
    if (error instanceof HeldError) console.log('held', error.code === 'KIV_HELD');
    else if (error instanceof KivError) console.log(error.code, error.status, error.errno, error.path, error.message);
  }
  // @ts-expect-error a node directory is a string
  await openBoard(5);
  // @ts-expect-error no such option
  await openBoard(nodeDirectory, { wait: 1 });
  // @ts-expect-error fastHandOff is a boolean
  await openBoard(nodeDirectory, { fastHandOff: 'yes' });
  // @ts-expect-error a record number is a number
  await board.read('USERS.DAT', '1');
  // @ts-expect-error a key is a number
  await board.findUser('key');
  // @ts-expect-error a Board is made by openBoard
  new Board();
}

main(process.argv[2]);
