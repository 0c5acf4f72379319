'use strict';
// The package kiv: a board's data files from Node.js, through the library's board handle, as
// one more node of the board beside C nodes, Python nodes, privlvl and DOS nodes.
//
// Every call that may wait for another node returns a Promise and runs on a worker thread of the
// addon, never on the event loop. A wait lasts at most the board's waitSeconds (the nodes'
// minute unless said), and ends sooner when the call's AbortSignal aborts: the worker waits a
// second at most in each attempt and looks at the signal between attempts, so an abort ends a
// wait within about a second, with nothing held. A call that changes several records (the
// message counters, the copy) is made once and whole: its signal is looked at only before it
// starts.
const path = require('node:path');

const native = require('./native.js');
const records = require('./records.js');
const { KivError, ERROR_CLASSES, abortError, failureOf, closedError } = require('./errors.js');
const {
  integer,
  string,
  options: checkOptions,
  signal: checkSignal,
  MAX_RECORD,
  MAX_INT32,
  MAX_UINT32,
} = require('./arguments.js');

const WAITS = { setting: 0, classic: 1, fastHandOff: 2 }; // <kiv/board.h>'s kiv_wait
const NODES_MINUTE = 60;
const DOS_PATH = /^[A-Za-z]:/;

// Runs start(abortFlag), the addon's call, under the signal: refused at once when the signal has
// aborted already; the flag that the addon looks at between attempts is set when it aborts.
async function underSignal(signal, start) {
  if (signal?.aborted) throw abortError(signal);
  const flag = signal ? new Int32Array(new SharedArrayBuffer(4)) : undefined;
  const abort = () => Atomics.store(flag, 0, 1);
  signal?.addEventListener('abort', abort, { once: true });
  try {
    return await start(flag);
  } catch (rejection) {
    throw failureOf(rejection, signal);
  } finally {
    signal?.removeEventListener('abort', abort);
  }
}

const CALL_OPTIONS = ['conference', 'directory', 'signal'];
const MADE_BY_OPEN = Symbol('made by openBoard');

class Board {
  #native;
  #conferences;
  #fileAreas;
  #layouts = new Map();
  #running = new Set();
  #closing;

  constructor(token, handle, opened) {
    if (token !== MADE_BY_OPEN) throw new TypeError('a Board is made by openBoard()');
    this.#native = handle;
    this.#conferences = opened.conferences;
    this.#fileAreas = opened.fileAreas;
  }

  /** The conferences and file areas of the board (the records of MCONF.DAT and FAREA.DAT), as
   * they were counted when it was opened: they lay out USERS.SUP's record. */
  get conferences() {
    return this.#conferences;
  }

  get fileAreas() {
    return this.#fileAreas;
  }

  get closed() {
    return this.#closing !== undefined;
  }

  /** The board's main directory, as SYSDAT2.DAT names it. */
  get mainDirectory() {
    this.#checkOpen();
    return this.#native.mainDirectory();
  }

  /** Bytes of one record of the file on this board. */
  recordSize(file) {
    this.#checkOpen();
    return this.#layout(records.fileNamed(file).file).size;
  }

  /** The whole records of the file. */
  async count(file, options) {
    const call = this.#place('count', file, options);
    return this.#call(call.signal, (flag) => this.#native.count(...call.where, flag));
  }

  /** Record n (1 for a configuration file: NODE.DAT...) as an object of its fields. */
  async read(file, n = 1, options) {
    const [record] = await this.readRecords(file, n, 1, options);
    return record;
  }

  /** Records first to first + count - 1, read under one lock of all their bytes. */
  async readRecords(file, first, count, options) {
    const call = this.#place('readRecords', file, options);
    records.recordNumber('the first record', first);
    integer('the count of records', count, 1, MAX_RECORD - first + 1);
    const bytes = await this.#call(call.signal, (flag) => this.#native.read(...call.where, first, count, flag));
    return records.decodeRecords(call.layout, bytes);
  }

  /** Writes record n from an object of every field of its record; n = count + 1 adds it. */
  async write(file, n, record, options) {
    return this.writeRecords(file, n, [record], options);
  }

  /** Writes records first, first + 1... from the objects, under one lock of all their bytes.
   * Every record is checked before anything is written. */
  async writeRecords(file, first, list, options) {
    const call = this.#place('writeRecords', file, options);
    records.recordNumber('the first record', first);
    if (!Array.isArray(list)) throw new TypeError('the records are an array');
    integer('the count of records', list.length, 1, MAX_RECORD - first + 1);
    const bytes = records.encodeRecords(call.layout, list);
    await this.#call(call.signal, (flag) => this.#native.write(...call.where, first, list.length, bytes, flag));
  }

  /** Sets one field of record n under the record's lock, from its read to its write, keeping
   * every other node's change to the other fields; returns the value that the field held. A
   * field of a part that comes once per conference or file area (USERS.SUP) names its entry,
   * from 0, in options.entry. */
  async change(file, n, field, value, options) {
    const call = this.#place('change', file, options, ['entry']);
    records.recordNumber('the record', n);
    const at = records.fieldAt(call.layout, field, call.options.entry);
    const bytes = records.encodeField(at.field, value);
    const previous = await this.#call(call.signal, (flag) =>
      this.#native.change(...call.where, n, at.offset, at.field.width, bytes, flag),
    );
    return at.field.decode(previous, 0);
  }

  /** The record number in USERS.DAT and USERS.SUP of the user with the key (USERS.IDX, then
   * ALIAS.IDX where aliases are enabled); null when neither holds it. */
  async findUser(key, options) {
    const { signal } = this.#options('findUser', options, ['signal']);
    integer('the key', key, 0, MAX_UINT32);
    return this.#call(signal, (flag) => this.#native.findUser(key, flag));
  }

  /** The record of the conference's index whose MessageNumber is `number`; null when none. */
  async findMessage(conference, number, options) {
    return this.#findMessage('findMessage', conference, number, false, options);
  }

  /** The first record of the conference's index whose MessageNumber is at least `number`. */
  async nextMessage(conference, number, options) {
    return this.#findMessage('nextMessage', conference, number, true, options);
  }

  /** One more message posted by the sender (USERS.DAT) and one more waiting for the recipient
   * in the conference (USERS.SUP), each record changed under one lock. A key that no index
   * holds is skipped. */
  async messagesCounted(sender, recipient, conference, options) {
    const { signal } = this.#options('messagesCounted', options, ['signal']);
    integer('the sender', sender, 0, MAX_UINT32);
    integer('the recipient', recipient, 0, MAX_UINT32);
    integer('the conference', conference, 0, MAX_INT32);
    return this.#call(signal, () => this.#native.messagesCounted(sender, recipient, conference));
  }

  /** `change` added to the user's waiting messages in the conference. */
  async adjustWaiting(user, conference, change, options) {
    const { signal } = this.#options('adjustWaiting', options, ['signal']);
    integer('the user', user, 0, MAX_UINT32);
    integer('the conference', conference, 0, MAX_INT32);
    integer('the change', change, -MAX_INT32 - 1, MAX_INT32);
    return this.#call(signal, () => this.#native.waitingAdjust(user, conference, change));
  }

  /** Copies the file `source` to `target` (relative to node 1's directory unless absolute). */
  async copyFile(source, target, options) {
    const { signal } = this.#options('copyFile', options, ['signal']);
    string('the source', source);
    string('the target', target);
    return this.#call(signal, () => this.#native.copyFile(source, target));
  }

  /** Closes the board once the calls still running have ended. Closing again does nothing. */
  close() {
    if (this.#closing === undefined) {
      const running = [...this.#running];
      this.#closing = Promise.allSettled(running).then(() => this.#native.close());
    }
    return this.#closing;
  }

  #checkOpen() {
    if (this.closed) throw closedError();
  }

  // The options of a call, the signal checked; a closed board refuses the call first.
  #options(what, options, known) {
    this.#checkOpen();
    const checked = checkOptions(what, options, known);
    return { ...checked, signal: checkSignal(checked.signal) };
  }

  // A call on a file: its layout on this board and the where of the addon's call (name,
  // conference, directory).
  #place(what, name, options, more = []) {
    const checked = this.#options(what, options, [...CALL_OPTIONS, ...more]);
    const { file, conference: named } = records.fileNamed(name);
    if (file.parts.length === 0) throw new RangeError(`${file.name} holds text, not records`);
    const layout = this.#layout(file);
    if (layout.size === 0)
      throw new RangeError(`${file.name} has records of no bytes on a board of no conferences and no file areas`);
    const ofConference = file.name.includes('nnnn');
    const conference = checked.conference ?? named ?? 0;
    integer('the conference', conference, 0, ofConference ? MAX_INT32 : 0);
    if (named !== undefined && checked.conference !== undefined && checked.conference !== named) {
      throw new RangeError(`${name} is conference ${named}'s, not ${checked.conference}'s`);
    }
    const inCallersDirectory = file.place === 'callersDirectory';
    if (inCallersDirectory) string('the directory', checked.directory);
    else if (checked.directory !== undefined) throw new TypeError(`${file.name} takes no directory`);
    return {
      layout,
      where: [file.name, conference, inCallersDirectory ? checked.directory : undefined],
      signal: checked.signal,
      options: checked,
    };
  }

  #layout(file) {
    let layout = this.#layouts.get(file.name);
    if (!layout) {
      layout = records.layoutOf(file, this.#conferences, this.#fileAreas);
      this.#layouts.set(file.name, layout);
    }
    return layout;
  }

  #findMessage(what, conference, number, next, options) {
    const { signal } = this.#options(what, options, ['signal']);
    integer('the conference', conference, 0, MAX_INT32);
    integer('the message number', number, -MAX_INT32 - 1, MAX_INT32);
    return this.#call(signal, (flag) => this.#native.findMessage(conference, number, next, flag));
  }

  // A call of the addon, refused once the board is closed, and awaited by close().
  #call(signal, start) {
    if (this.closed) return Promise.reject(closedError());
    const call = underSignal(signal, start);
    this.#running.add(call);
    const forget = () => this.#running.delete(call);
    call.then(forget, forget);
    return call;
  }
}

if (Symbol.asyncDispose) {
  Board.prototype[Symbol.asyncDispose] = function dispose() {
    return this.close();
  };
}

/** Opens the board whose node 1 directory is `nodeDirectory`. options.fastHandOff: true for the
 * fast hand-off, false for an attempt a second as DOS nodes wait, unset for what KIV_FAST_HANDOFF
 * of the environment says; options.waitSeconds: how long a wait for another node lasts at most
 * (1 to 3600; the nodes' minute unless said); options.signal ends the opening's own waits. */
async function openBoard(nodeDirectory, options) {
  const checked = checkOptions('openBoard', options, ['fastHandOff', 'waitSeconds', 'signal']);
  string('the node directory', nodeDirectory);
  if (nodeDirectory === '') throw new RangeError('the node directory is empty');
  const { fastHandOff, waitSeconds = NODES_MINUTE } = checked;
  if (fastHandOff !== undefined && typeof fastHandOff !== 'boolean') {
    throw new TypeError(`fastHandOff is true, false or unset, not ${typeof fastHandOff}`);
  }
  integer('waitSeconds', waitSeconds, 1, 3600);
  const signal = checkSignal(checked.signal);
  const wait = fastHandOff === undefined ? WAITS.setting : fastHandOff ? WAITS.fastHandOff : WAITS.classic;
  // The board keeps where the path led now, for the handle that it opens later (see the addon).
  const where = DOS_PATH.test(nodeDirectory) ? nodeDirectory : path.resolve(nodeDirectory);
  const opened = await underSignal(signal, (flag) => native.open(where, wait, waitSeconds, flag));
  return new Board(MADE_BY_OPEN, new native.Board(opened.handle, where, wait, waitSeconds), opened);
}

/** The library's table: every file of a board, its family, place, record size (0 where the
 * board decides it) and its record's parts and fields. */
function files() {
  return records.TABLE;
}

module.exports = { openBoard, Board, KivError, ...ERROR_CLASSES, files };
module.exports.default = module.exports; // import kiv from "kiv", as the types say, from either kind of module
