// The types of the package kiv: a board's data files from Node.js, shared with the board's
// other nodes under their locks.

/// <reference types="node" />

/** A file of the board by the library's table's name: "NODE.DAT", "USERS.DAT", a conference's
 * file by its pattern ("Mnnnn.IDX", with options.conference) or by a name of it ("M0007.IDX").
 * The letter case is ignored, as DOS ignores it. */
export type FileName = string;

/** The value of a field: a number for a signed or unsigned integer, a string of code page 437
 * for text, a Buffer for bytes. */
export type FieldValue = number | string | Buffer;

/** One entry of a part that comes once per conference or per file area. */
export interface Entry {
  [field: string]: FieldValue;
}

/** A record as a plain object: each field of its parts by name, and, for a part that comes more
 * than once (USERS.SUP's USERSSUPMESSAGE and USERSSUPFILE), an array of its entries under the
 * part's record type. */
export interface BoardRecord {
  [field: string]: FieldValue | Entry[];
}

export interface FieldInfo {
  readonly name: string;
  readonly offset: number;
  readonly width: number;
  readonly kind: 'signed' | 'unsigned' | 'text' | 'bytes';
}

export interface PartInfo {
  readonly record: string;
  readonly size: number;
  readonly repeat: 'once' | 'perConference' | 'perFileArea';
  readonly fields: readonly FieldInfo[];
}

export interface FileInfo {
  readonly name: string;
  readonly family: 'configuration' | 'numbered' | 'userIndex';
  readonly place: 'nodeDirectory' | 'mainDirectory' | 'mwork' | 'callersDirectory';
  /** 0 where the board decides it (USERS.SUP) or for a file of text. */
  readonly recordSize: number;
  readonly parts: readonly PartInfo[];
}

export interface OpenOptions {
  /** true: woken when the holder lets go; false: an attempt a second, as DOS nodes wait; unset:
   * as KIV_FAST_HANDOFF of the environment says. */
  fastHandOff?: boolean;
  /** How long a wait for another node lasts at most, 1 to 3600; the nodes' minute (60) unless
   * said. */
  waitSeconds?: number;
  signal?: AbortSignal;
}

export interface CallOptions {
  signal?: AbortSignal;
}

export interface FileOptions extends CallOptions {
  /** The conference of a conference's file (from 0). */
  conference?: number;
  /** The directory of a file that the caller names (DOORS.TMP). */
  directory?: string;
}

export interface ChangeOptions extends FileOptions {
  /** For a field of a part that comes once per conference or file area: the entry, from 0. */
  entry?: number;
}

/** A failure of the board handle; each status has a class of its own, below. */
export class KivError extends Error {
  /** The handle's status by name. */
  readonly code:
    | 'KIV_HELD'
    | 'KIV_NOT_FOUND'
    | 'KIV_NO_PERMISSION'
    | 'KIV_OUT_OF_RANGE'
    | 'KIV_MALFORMED'
    | 'KIV_IO'
    | 'KIV_NO_MEMORY'
    | 'KIV_MISUSE';
  /** The handle's status by number (<kiv/board.h>'s kiv_status). */
  readonly status: number;
  /** The host path of the failure's file; '' when none. */
  readonly path: string;
  /** The host's errno; 0 when it gave none. */
  readonly errno: number;
}

/** KIV_HELD: another node kept the record or file (its lock, its sharing mode) past the wait. */
export class HeldError extends KivError {}
/** KIV_NOT_FOUND: the board, the file or a directory of its path does not exist. */
export class NotFoundError extends KivError {}
/** KIV_NO_PERMISSION: this user may not open the file so, or the file system is read-only. */
export class NoPermissionError extends KivError {}
/** KIV_OUT_OF_RANGE: a record that is not in the file, a conference not of the board. */
export class OutOfRangeError extends KivError {}
/** KIV_MALFORMED: a file that the board's layout cannot hold (a partial record...). */
export class MalformedError extends KivError {}
/** KIV_IO: the host's transfer or lock failed; errno says why. */
export class IoError extends KivError {}
/** KIV_NO_MEMORY. */
export class NoMemoryError extends KivError {}
/** KIV_MISUSE: a closed board. */
export class MisuseError extends KivError {}

export class Board implements AsyncDisposable {
  private constructor();
  readonly conferences: number;
  readonly fileAreas: number;
  readonly closed: boolean;
  readonly mainDirectory: string;
  recordSize(file: FileName): number;
  count(file: FileName, options?: FileOptions): Promise<number>;
  read(file: FileName, n?: number, options?: FileOptions): Promise<BoardRecord>;
  readRecords(file: FileName, first: number, count: number, options?: FileOptions): Promise<BoardRecord[]>;
  write(file: FileName, n: number, record: BoardRecord, options?: FileOptions): Promise<void>;
  writeRecords(file: FileName, first: number, records: readonly BoardRecord[], options?: FileOptions): Promise<void>;
  change(file: FileName, n: number, field: string, value: FieldValue, options?: ChangeOptions): Promise<FieldValue>;
  findUser(key: number, options?: CallOptions): Promise<number | null>;
  findMessage(conference: number, number: number, options?: CallOptions): Promise<number | null>;
  nextMessage(conference: number, number: number, options?: CallOptions): Promise<number | null>;
  messagesCounted(sender: number, recipient: number, conference: number, options?: CallOptions): Promise<void>;
  adjustWaiting(user: number, conference: number, change: number, options?: CallOptions): Promise<void>;
  copyFile(source: string, target: string, options?: CallOptions): Promise<void>;
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
}

export function openBoard(nodeDirectory: string, options?: OpenOptions): Promise<Board>;
export function files(): readonly FileInfo[];

declare const kiv: {
  openBoard: typeof openBoard;
  files: typeof files;
  Board: typeof Board;
  KivError: typeof KivError;
  HeldError: typeof HeldError;
  NotFoundError: typeof NotFoundError;
  NoPermissionError: typeof NoPermissionError;
  OutOfRangeError: typeof OutOfRangeError;
  MalformedError: typeof MalformedError;
  IoError: typeof IoError;
  NoMemoryError: typeof NoMemoryError;
  MisuseError: typeof MisuseError;
};
export default kiv;
