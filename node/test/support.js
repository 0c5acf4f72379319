'use strict';
// What the package's tests share: the package under test, sample boards made by makeboard in
// directories of the test's own, and another node played by a real process (tests/peer).
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const PACKAGE = process.env.KIV_PACKAGE || path.join(__dirname, '..');
const kiv = require(PACKAGE);

const MAKEBOARD = process.env.KIV_MAKEBOARD || 'makeboard';
const PEER = process.env.KIV_PEER || '';
const PRIVLVL = process.env.KIV_PRIVLVL || '';

// On the sample board user n has the key n x 2654435761 (modulo 2^32).
const USERS = 6;
const CONFERENCES = 3;
const FILE_AREAS = 2;
const keyOf = (n) => Number((BigInt(n) * 2654435761n) % 2n ** 32n);

// A directory of the test's own, with a short name (the toolkit's paths hold 81 characters),
// removed when the test ends.
function place(t) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir().length < 20 ? os.tmpdir() : '/tmp', 'kiv'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  return directory;
}

// A fresh sample board in a place of the test's own: node 1's directory.
function makeBoard(t, ...options) {
  const made = execFileSync(
    MAKEBOARD,
    [
      place(t),
      '--force',
      '--users',
      `${USERS}`,
      '--conferences',
      `${CONFERENCES}`,
      '--file-areas',
      `${FILE_AREAS}`,
      ...options,
    ],
    { encoding: 'utf8' },
  );
  return made.trim();
}

// Node 1's directory of a fresh board and the board opened on it, closed when the test ends.
async function openSample(t, options) {
  const node = makeBoard(t);
  const board = await kiv.openBoard(node, options);
  t.after(() => board.close());
  return { node, board, mwork: path.join(board.mainDirectory, 'MWORK') };
}

// Another node: tests/peer with its commands (see peer.cpp), one report a line.
class Peer {
  constructor(t, commands, options = {}) {
    this.process = spawn(PEER, commands.map(String), { stdio: ['pipe', 'pipe', 'inherit'], ...options });
    this.lines = readline.createInterface({ input: this.process.stdout })[Symbol.asyncIterator]();
    this.ended = new Promise((resolve) => this.process.on('exit', resolve));
    t.after(() => this.process.kill());
  }

  async line() {
    const { value, done } = await this.lines.next();
    return done ? undefined : value;
  }

  async expect(...expected) {
    for (const line of expected) {
      const got = await this.line();
      if (got !== line) throw new Error(`the peer said ${JSON.stringify(got)}, not ${JSON.stringify(line)}`);
    }
  }

  goOn() {
    this.process.stdin.write('\n');
  }

  async finish() {
    this.process.stdin.end();
    const rest = [];
    for (let line = await this.line(); line !== undefined; line = await this.line()) rest.push(line);
    await this.ended;
    return rest;
  }
}

// Whether the promise is still pending after `ms` milliseconds.
async function stillPendingAfter(promise, ms) {
  const pending = Symbol('pending');
  const timer = new Promise((resolve) => setTimeout(resolve, ms, pending));
  return (
    (await Promise.race([
      promise.then(
        () => 'settled',
        () => 'settled',
      ),
      timer,
    ])) === pending
  );
}

module.exports = {
  kiv,
  PACKAGE,
  PEER,
  PRIVLVL,
  USERS,
  CONFERENCES,
  FILE_AREAS,
  keyOf,
  place,
  makeBoard,
  openSample,
  Peer,
  stillPendingAfter,
};
