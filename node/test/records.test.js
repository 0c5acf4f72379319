'use strict';
// Records as plain objects by the library's table: every field of every file, numbers, text of
// code page 437 and bytes to the byte; and every kind of bad value refused with a TypeError or
// RangeError before anything is written.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { kiv, CONFERENCES, FILE_AREAS, openSample } = require('./support.js');

const fileInfo = (name) => kiv.files().find((file) => file.name === name);

// The host path of a file of the sample board.
function hostPath(node, board, name) {
  const place = fileInfo(name.replace(/^M\d{4}\./, 'Mnnnn.')).place;
  const directory = {
    nodeDirectory: node,
    mainDirectory: board.mainDirectory,
    mwork: path.join(board.mainDirectory, 'MWORK'),
  };
  return path.join(directory[place], name);
}

test("the table is the library's, and a record has exactly its fields", async (t) => {
  const { board } = await openSample(t);
  const names = kiv.files().map((file) => file.name);
  for (const name of ['NODE.DAT', 'SYSDAT1.DAT', 'SYSDAT2.DAT', 'USERS.DAT', 'USERS.SUP', 'USERS.IDX', 'Mnnnn.IDX']) {
    assert.ok(names.includes(name), name);
  }
  for (const name of ['NODE.DAT', 'SYSDAT1.DAT', 'SYSDAT2.DAT', 'MCONF.DAT', 'FAREA.DAT', 'USERS.DAT', 'USERS.IDX']) {
    const file = fileInfo(name);
    const record = await board.read(name, 1);
    const fields = file.parts.flatMap((part) => part.fields);
    assert.deepEqual(
      Object.keys(record),
      fields.map((field) => field.name),
      name,
    );
    for (const field of fields) {
      const value = record[field.name];
      const expected = { signed: 'number', unsigned: 'number', text: 'string', bytes: 'object' }[field.kind];
      assert.equal(typeof value, expected, `${name} ${field.name}`);
      if (field.kind === 'bytes') assert.ok(Buffer.isBuffer(value) && value.length === field.width);
    }
    assert.equal(board.recordSize(name), file.recordSize);
  }
  // USERS.SUP's record is laid out by the board's counts: an entry per conference, per file area.
  const supplemental = await board.read('USERS.SUP', 1);
  assert.deepEqual(Object.keys(supplemental), ['USERSSUPMESSAGE', 'USERSSUPFILE']);
  assert.equal(supplemental.USERSSUPMESSAGE.length, CONFERENCES);
  assert.equal(supplemental.USERSSUPFILE.length, FILE_AREAS);
  assert.deepEqual(Object.keys(supplemental.USERSSUPMESSAGE[0]), ['Reserved', 'WaitingMessages']);
  assert.equal(board.recordSize('USERS.SUP'), CONFERENCES * 10 + FILE_AREAS * 2);
  assert.equal(board.recordSize('users.sup'), board.recordSize('USERS.SUP'));
});

test('fields read and write to the byte: little-endian numbers, code page 437, bytes', async (t) => {
  const { node, board } = await openSample(t);
  const file = path.join(node, 'NODE.DAT');
  const record = await board.read('NODE.DAT');
  Object.assign(record, {
    NodeSecurityLevel: -2, // signed 16-bit at 119
    MaximumBaudRate: 65535, // unsigned 16-bit at 97
    ATZString: 'ÇüéABC½▒', // text at 131
    ReservedDataArea: Buffer.alloc(61, 0xa5),
  });
  await board.write('NODE.DAT', 1, record);
  const bytes = fs.readFileSync(file);
  assert.deepEqual([...bytes.subarray(119, 121)], [0xfe, 0xff]);
  assert.deepEqual([...bytes.subarray(97, 99)], [0xff, 0xff]);
  assert.deepEqual([...bytes.subarray(131, 140)], [0x80, 0x81, 0x82, 0x41, 0x42, 0x43, 0xab, 0xb1, 0]);
  assert.ok(bytes.subarray(195, 256).every((byte) => byte === 0xa5));
  const again = await board.read('NODE.DAT');
  assert.deepEqual([again.NodeSecurityLevel, again.MaximumBaudRate, again.ATZString], [-2, 65535, 'ÇüéABC½▒']);
  // 32-bit fields at their extremes: USERS.DAT's unsigned MessagesPosted, an index's signed number.
  const user = await board.read('USERS.DAT', 1);
  await board.write('USERS.DAT', 1, { ...user, MessagesPosted: 2 ** 32 - 1 });
  assert.equal((await board.read('USERS.DAT', 1)).MessagesPosted, 2 ** 32 - 1);
  await board.write('M0001.IDX', 1, {
    Reserved1: Buffer.alloc(8),
    MessageNumber: -(2 ** 31),
    Reserved2: Buffer.alloc(4),
  });
  assert.equal((await board.read('Mnnnn.IDX', 1, { conference: 1 })).MessageNumber, -(2 ** 31));
  assert.equal(await board.count('M0001.IDX'), 1);
});

test("a record written back keeps the bytes after each text's NUL", async (t) => {
  const { node, board } = await openSample(t);
  const file = path.join(node, 'NODE.DAT');
  const bytes = fs.readFileSync(file);
  bytes.write('ATZ\0left over', 131, 'latin1');
  fs.writeFileSync(file, bytes);
  const record = await board.read('NODE.DAT');
  assert.equal(record.ATZString, 'ATZ');
  await board.write('NODE.DAT', 1, record);
  assert.deepEqual(fs.readFileSync(file), bytes);
  // A shorter text writes its characters and its NUL alone; a change returns the whole old text.
  assert.equal(await board.change('NODE.DAT', 1, 'ATZString', 'AT'), 'ATZ');
  assert.equal(fs.readFileSync(file).toString('latin1', 131, 147), 'AT\0\0left over\0\0\0');
  await board.change('NODE.DAT', 1, 'ATZString', 'ATZ&F1234567');
  assert.equal(await board.change('NODE.DAT', 1, 'ATZString', 'A'), 'ATZ&F1234567');
});

test('runs of records read and write under one call, and a field of an entry changes alone', async (t) => {
  const { board } = await openSample(t);
  const users = await board.readRecords('USERS.DAT', 1, 3);
  users.forEach((user, i) => {
    user.MessagesPosted = 100 + i;
  });
  await board.writeRecords('USERS.DAT', 2, users);
  const again = await board.readRecords('USERS.DAT', 1, 4);
  assert.deepEqual(again.map((user) => user.MessagesPosted).slice(1), [100, 101, 102]);
  const count = await board.count('USERS.DAT');
  await board.write('USERS.DAT', count + 1, again[0]);
  assert.equal(await board.count('USERS.DAT'), count + 1);
  // USERS.SUP: the entry of conference index 2 (the third), and nothing else of the record.
  const before = await board.read('USERS.SUP', 3);
  assert.equal(
    await board.change('USERS.SUP', 3, 'WaitingMessages', 500, { entry: 2 }),
    before.USERSSUPMESSAGE[2].WaitingMessages,
  );
  const after = await board.read('USERS.SUP', 3);
  before.USERSSUPMESSAGE[2].WaitingMessages = 500;
  assert.deepEqual(after, before);
});

// A table of bad values, each with the error that it gives: one case of every way that each
// kind of field, a record's shape or a call's argument can be wrong.
const BAD_RECORDS = [
  [
    'signed, not a number',
    (r) => {
      r.NodeSecurityLevel = '10';
    },
    TypeError,
  ],
  [
    'signed, a BigInt',
    (r) => {
      r.NodeSecurityLevel = 10n;
    },
    TypeError,
  ],
  [
    'signed, not whole',
    (r) => {
      r.NodeSecurityLevel = 1.5;
    },
    RangeError,
  ],
  [
    'signed, above its range',
    (r) => {
      r.NodeSecurityLevel = 32768;
    },
    RangeError,
  ],
  [
    'signed, below its range',
    (r) => {
      r.NodeSecurityLevel = -32769;
    },
    RangeError,
  ],
  [
    'signed, NaN',
    (r) => {
      r.NodeSecurityLevel = NaN;
    },
    RangeError,
  ],
  [
    'unsigned, negative',
    (r) => {
      r.MaximumBaudRate = -1;
    },
    RangeError,
  ],
  [
    'unsigned, above its range',
    (r) => {
      r.MaximumBaudRate = 65536;
    },
    RangeError,
  ],
  [
    'unsigned, null',
    (r) => {
      r.MaximumBaudRate = null;
    },
    TypeError,
  ],
  [
    'text, a number',
    (r) => {
      r.ATZString = 7;
    },
    TypeError,
  ],
  [
    'text, too long for its NUL',
    (r) => {
      r.ATZString = 'A'.repeat(16);
    },
    RangeError,
  ],
  [
    'text, outside code page 437',
    (r) => {
      r.ATZString = 'AT€';
    },
    RangeError,
  ],
  [
    'text, holding a NUL',
    (r) => {
      r.ATZString = 'AT\0Z';
    },
    RangeError,
  ],
  [
    'bytes, a string',
    (r) => {
      r.ReservedDataArea = 'x'.repeat(61);
    },
    TypeError,
  ],
  [
    'bytes, too few',
    (r) => {
      r.ReservedDataArea = Buffer.alloc(60);
    },
    RangeError,
  ],
  [
    'bytes, too many',
    (r) => {
      r.ReservedDataArea = Buffer.alloc(62);
    },
    RangeError,
  ],
  [
    'a field missing',
    (r) => {
      delete r.NumberOfRings;
    },
    TypeError,
  ],
  [
    'a field the record lacks',
    (r) => {
      r.NumberOfRing = 3;
    },
    TypeError,
  ],
];

test('bad values of every kind of field are refused before anything is written', async (t) => {
  const { node, board } = await openSample(t);
  const file = path.join(node, 'NODE.DAT');
  const bytes = fs.readFileSync(file);
  const good = await board.read('NODE.DAT');
  for (const [what, spoil, kind] of BAD_RECORDS) {
    const record = { ...good, ReservedDataArea: Buffer.from(good.ReservedDataArea) };
    spoil(record);
    await assert.rejects(board.write('NODE.DAT', 1, record), kind, what);
  }
  // A bad record in a run: the good record before it is not written either.
  const [first, second] = await board.readRecords('USERS.DAT', 1, 2);
  await assert.rejects(
    board.writeRecords('USERS.DAT', 1, [
      { ...first, MessagesPosted: 77 },
      { ...second, MessagesPosted: -1 },
    ]),
    RangeError,
  );
  assert.equal((await board.read('USERS.DAT', 1)).MessagesPosted, first.MessagesPosted);
  for (const [field, value, kind] of [
    ['NodeSecurityLevel', 40000, RangeError],
    ['NodeSecurityLevel', '5', TypeError],
    ['ATZString', 'AT€', RangeError],
    ['ATZString', 'A'.repeat(16), RangeError],
    ['ReservedDataArea', Buffer.alloc(3), RangeError],
    ['ReservedDataArea', [1, 2], TypeError],
    ['NoSuchField', 1, RangeError],
    [7, 1, TypeError],
  ]) {
    await assert.rejects(board.change('NODE.DAT', 1, field, value), kind, `${field} = ${value}`);
  }
  assert.deepEqual(fs.readFileSync(file), bytes);
  assert.deepEqual(await board.read('NODE.DAT'), good);
});

test("a record's shape and a call's arguments are checked before anything is written", async (t) => {
  const { node, board } = await openSample(t);
  const sup = await board.read('USERS.SUP', 1);
  const supFile = hostPath(node, board, 'USERS.SUP');
  const supBytes = fs.readFileSync(supFile);
  const cases = [
    [
      'entries of a repeated part too few',
      () => board.write('USERS.SUP', 1, { ...sup, USERSSUPMESSAGE: sup.USERSSUPMESSAGE.slice(1) }),
      RangeError,
    ],
    [
      'entries not an array',
      () => board.write('USERS.SUP', 1, { ...sup, USERSSUPFILE: sup.USERSSUPFILE[0] }),
      TypeError,
    ],
    [
      'an entry with a bad field',
      () => board.write('USERS.SUP', 1, { ...sup, USERSSUPFILE: [{ Data: Buffer.alloc(2) }, { Data: 5 }] }),
      TypeError,
    ],
    ['a record that is not an object', () => board.write('USERS.SUP', 1, Buffer.alloc(34)), TypeError],
    ['an entry of a repeated field not named', () => board.change('USERS.SUP', 1, 'WaitingMessages', 1), RangeError],
    [
      "an entry past the board's conferences",
      () => board.change('USERS.SUP', 1, 'WaitingMessages', 1, { entry: CONFERENCES }),
      RangeError,
    ],
    [
      'an entry for a field that comes once',
      () => board.change('NODE.DAT', 1, 'NumberOfRings', 1, { entry: 0 }),
      RangeError,
    ],
    ['record 0', () => board.read('USERS.DAT', 0), RangeError],
    ['record 32768', () => board.read('USERS.DAT', 32768), RangeError],
    ['record 1.5', () => board.write('USERS.DAT', 1.5, {}), RangeError],
    ['record "1"', () => board.read('USERS.DAT', '1'), TypeError],
    ['a count of 0', () => board.readRecords('USERS.DAT', 1, 0), RangeError],
    ['no records', () => board.writeRecords('USERS.DAT', 1, []), RangeError],
    ['a file not of the table', () => board.read('PASSWORD.DAT', 1), RangeError],
    ['a file named by a number', () => board.read(7, 1), TypeError],
    ['a file of text', () => board.read('M0001.TXT', 1), RangeError],
    ['a conference for a file of none', () => board.read('USERS.DAT', 1, { conference: 2 }), RangeError],
    ['a negative conference', () => board.count('Mnnnn.IDX', { conference: -1 }), RangeError],
    ['two conferences', () => board.count('M0001.IDX', { conference: 2 }), RangeError],
    ['DOORS.TMP without its directory', () => board.read('DOORS.TMP', 1), TypeError],
    ['a directory for a file of the board', () => board.read('NODE.DAT', 1, { directory: '/tmp' }), TypeError],
    ['an option unknown', () => board.read('NODE.DAT', 1, { conferense: 1 }), TypeError],
    ['a signal that is not one', () => board.read('NODE.DAT', 1, { signal: true }), TypeError],
    ['a key above 32 bits', () => board.findUser(2 ** 32), RangeError],
    ['a key as a string', () => board.findUser('1'), TypeError],
    ['a conference of the counters negative', () => board.messagesCounted(1, 2, -1), RangeError],
    ['a change of waiting messages not whole', () => board.adjustWaiting(1, 1, 0.5), RangeError],
    ['a message number as a string', () => board.findMessage(1, '3'), TypeError],
    ['a copy to a number', () => board.copyFile('NODE.DAT', 5), TypeError],
  ];
  for (const [what, call, kind] of cases) await assert.rejects(call, kind, what);
  assert.deepEqual(fs.readFileSync(supFile), supBytes);
  for (const [what, options, kind] of [
    ['a node directory that is not a string', [5], TypeError],
    ['an empty node directory', [''], RangeError],
    ['fastHandOff not a boolean', [node, { fastHandOff: 1 }], TypeError],
    ['waitSeconds of 0', [node, { waitSeconds: 0 }], RangeError],
    ['an option unknown', [node, { wait: 1 }], TypeError],
  ]) {
    await assert.rejects(kiv.openBoard(...options), kind, what);
  }
});
