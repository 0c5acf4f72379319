'use strict';
// A Node node beside a DOS node: tests/dosnode.asm under the DOS emulator holds a record of
// USERS.DAT, and the Node node's read of it waits, off the event loop, until the DOS node lets
// go.
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');

const { kiv, makeBoard, place, stillPendingAfter } = require('./support.js');

const PROGRAM = process.env.KIV_DOS_PROGRAM || '';
const EMULATOR = process.env.KIV_DOS_EMULATOR || '';
// The emulator's configuration that the DOS-node tests run it with (the processor emulated).
const DOSEMURC = path.join(__dirname, '..', '..', 'tests', 'dosemurc');

// The emulator's prefix, or why the test cannot run.
function emulatorPrefix() {
  if (!PROGRAM || !fs.existsSync(PROGRAM))
    return { skip: 'no DOS program (nasm was not found when the build was configured)' };
  try {
    return {
      prefix: execFileSync(EMULATOR, ['prefix'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim(),
    };
  } catch (error) {
    return { skip: `${error.stdout}${error.stderr}`.trim() || 'no DOS emulator' };
  }
}

// dosnode.asm under the emulator, carrying out a script on the drive made of `share`. The
// emulator keeps /tmp/dosemu2_UID for itself: one runs at a time (CTest's resource lock).
class DosNode {
  constructor(t, prefix, share, script) {
    const work = place(t);
    for (const directory of ['home/.dosemu', 'run', 'shell'])
      fs.mkdirSync(path.join(work, directory), { recursive: true });
    fs.copyFileSync(DOSEMURC, path.join(work, 'home', '.dosemu', 'dosemurc'));
    fs.copyFileSync(PROGRAM, path.join(work, 'shell', 'command.com'));
    fs.writeFileSync(path.join(share, 'DOSNODE.TXT'), script.map((line) => `${line}\r\n`).join(''));
    const env = {
      ...process.env,
      PATH: `${prefix}/bin:${process.env.PATH}`,
      HOME: path.join(work, 'home'),
      XDG_RUNTIME_DIR: path.join(work, 'run'),
      DOSEMU2_COMCOM_DIR: path.join(work, 'shell'),
    };
    this.process = spawn(`${prefix}/bin/dosemu`, ['-dumb', '-d', share], {
      env,
      stdio: ['ignore', 'pipe', 'ignore'],
      detached: true,
    });
    this.lines = readline.createInterface({ input: this.process.stdout, crlfDelay: Infinity })[Symbol.asyncIterator]();
    t.after(() => {
      try {
        process.kill(-this.process.pid, 'SIGKILL');
      } catch {
        // ended already
      }
    });
  }

  async next() {
    for (;;) {
      const { value, done } = await this.lines.next();
      if (done) return '(the emulator ended)';
      const text = value.replace(/\r$/, '');
      if (text.startsWith('DOSNODE ')) return text.slice('DOSNODE '.length);
    }
  }

  async expect(...reports) {
    for (const report of reports) assert.equal(await this.next(), report);
  }
}

const found = emulatorPrefix();

test('a Node node waits while a DOS node holds a record of USERS.DAT', { skip: found.skip }, async (t) => {
  // The emulator's drive is the directory that holds the board.
  const node = makeBoard(t);
  const share = path.dirname(node);
  const board = await kiv.openBoard(node);
  t.after(() => board.close());
  const dos = new DosNode(t, found.prefix, share, [
    'open BOARD\\MWORK\\USERS.DAT 42',
    'lock 256 256',
    'waitfor DONE',
    'unlock 256 256',
    'close',
  ]);
  await dos.expect('open BOARD\\MWORK\\USERS.DAT 42: ok', 'lock 256 256: ok');
  const read = board.read('USERS.DAT', 2);
  let ticks = 0;
  const timer = setInterval(() => ticks++, 100);
  assert.ok(await stillPendingAfter(read, 1500));
  clearInterval(timer);
  assert.ok(ticks >= 10, `the event loop served its timer meanwhile (${ticks} ticks)`);
  fs.writeFileSync(path.join(share, 'DONE'), '');
  await dos.expect('waitfor DONE: ok', 'unlock 256 256: ok', 'close: ok', 'end');
  assert.equal((await read).MessagesPosted, 1);
});
