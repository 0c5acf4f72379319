'use strict';
// Records as plain objects, by the library's own table (<kiv/records.h>): each field of a
// record's parts is a property of that name, numbers as numbers, text as a string of code page
// 437, bytes as a Buffer. A part that comes more than once in a record (USERS.SUP's entry of
// each conference and of each file area) is an array of such objects, under the name of the
// part's record type: { USERSSUPMESSAGE: [{ Reserved, WaitingMessages }, ...], USERSSUPFILE: [...] }.
//
// A record read keeps, out of sight, the bytes it was read from: written back, the bytes after
// a text's NUL stay as they were. A record made anew has zeros there.
const native = require('./native.js');
const codepage = require('./codepage.js');
const { typeName, integer, MAX_RECORD } = require('./arguments.js');

const BYTES = Symbol('kiv.bytes');

const TABLE = Object.freeze(native.table().map((file) => deepFreeze(file)));
const FILES = new Map(TABLE.map((file) => [file.name.toUpperCase(), file])); // DOS ignores the case
const CONFERENCE_FILE = /^M(\d{4,})\.([A-Z]+)$/;

function deepFreeze(value) {
  for (const inner of Object.values(value)) if (typeof inner === 'object') deepFreeze(inner);
  return Object.freeze(value);
}

// The file of the table that `name` names ("node.dat", "Mnnnn.IDX", "M0007.IDX") and the
// conference that its name gives (undefined for a name without one).
function fileNamed(name) {
  if (typeof name !== 'string') throw new TypeError(`a file is named by a string, not ${typeName(name)}`);
  const upper = name.toUpperCase();
  if (FILES.has(upper)) return { file: FILES.get(upper), conference: undefined };
  const numbered = CONFERENCE_FILE.exec(upper);
  const file = numbered && FILES.get(`MNNNN.${numbered[2]}`);
  if (!file) throw new RangeError(`no file of the board is named ${JSON.stringify(name)}`);
  return { file, conference: Number(numbered[1]) };
}

const RANGES = {
  signed: (width) => [-(2 ** (8 * width - 1)), 2 ** (8 * width - 1) - 1],
  unsigned: (width) => [0, 2 ** (8 * width) - 1],
};

// One field's conversion: decode(bytes, at) reads it from its bytes at `at`; encode(value, bytes,
// at) checks the value and writes it there, returning the count of bytes that it wrote (a text
// writes its characters and the NUL alone).
function fieldCodec(record, field) {
  const what = `${record}.${field.name}`;
  const { width } = field;
  switch (field.kind) {
    case 'signed':
    case 'unsigned': {
      const [low, high] = RANGES[field.kind](width);
      const signed = field.kind === 'signed';
      return {
        decode: (bytes, at) => (signed ? bytes.readIntLE(at, width) : bytes.readUIntLE(at, width)),
        encode(value, bytes, at) {
          integer(what, value, low, high);
          if (signed) bytes.writeIntLE(value, at, width);
          else bytes.writeUIntLE(value, at, width);
          return width;
        },
      };
    }
    case 'text':
      return {
        decode(bytes, at) {
          const end = Math.min(at + width, bytes.length);
          let nul = at;
          while (nul < end && bytes[nul] !== 0) nul++;
          return codepage.decode(bytes, at, nul);
        },
        encode(value, bytes, at) {
          if (typeof value !== 'string') throw new TypeError(`${what} is text, not ${typeName(value)}`);
          if (value.includes('\0')) throw new RangeError(`${what}: text holds no NUL`);
          const failure = {};
          const encoded = codepage.encode(value, failure);
          if (!encoded) throw new RangeError(`${what}: ${JSON.stringify(failure.character)} is not in code page 437`);
          if (encoded.length >= width) {
            throw new RangeError(`${what}: ${encoded.length} characters do not fit with their NUL in ${width} bytes`);
          }
          encoded.copy(bytes, at);
          bytes[at + encoded.length] = 0;
          return encoded.length + 1;
        },
      };
    case 'bytes':
      return {
        decode: (bytes, at) => Buffer.from(bytes.subarray(at, at + width)),
        encode(value, bytes, at) {
          if (!(value instanceof Uint8Array))
            throw new TypeError(`${what} is bytes (a Buffer), not ${typeName(value)}`);
          if (value.length !== width) throw new RangeError(`${what} holds exactly ${width} bytes, not ${value.length}`);
          bytes.set(value, at);
          return width;
        },
      };
    default:
      throw new Error(`${what}: a field of a kind this package does not know (${field.kind})`);
  }
}

// The layout of a file's record on a board of so many conferences and file areas: each part
// with the times it comes and the byte it starts at, each field with its codec.
function layoutOf(file, conferences, fileAreas) {
  const times = { once: 1, perConference: conferences, perFileArea: fileAreas };
  let start = 0;
  const parts = file.parts.map((part) => {
    const laid = {
      name: part.record,
      size: part.size,
      repeated: part.repeat !== 'once',
      times: times[part.repeat],
      start,
      fields: part.fields.map((field) => ({ ...field, ...fieldCodec(part.record, field) })),
    };
    start += laid.size * laid.times;
    return laid;
  });
  return { file, size: start, parts };
}

function decodePart(part, bytes, at) {
  const object = {};
  for (const field of part.fields) object[field.name] = field.decode(bytes, at + field.offset);
  return object;
}

function decodeRecord(layout, bytes, at) {
  const record = {};
  for (const part of layout.parts) {
    if (!part.repeated) {
      Object.assign(record, decodePart(part, bytes, at + part.start));
      continue;
    }
    const entries = new Array(part.times);
    for (let i = 0; i < part.times; i++) entries[i] = decodePart(part, bytes, at + part.start + i * part.size);
    record[part.name] = entries;
  }
  Object.defineProperty(record, BYTES, { value: bytes.subarray(at, at + layout.size) });
  return record;
}

// The records of `bytes`, one after the other.
function decodeRecords(layout, bytes) {
  const records = new Array(bytes.length / layout.size);
  for (let i = 0; i < records.length; i++) records[i] = decodeRecord(layout, bytes, i * layout.size);
  return records;
}

function checkObject(what, value) {
  if (typeof value !== 'object' || value === null || Array.isArray(value) || value instanceof Uint8Array) {
    throw new TypeError(`${what} is an object of fields, not ${typeName(value)}`);
  }
}

// Checks that `object` has exactly the names of `expected`.
function checkNames(what, object, expected) {
  for (const name of Object.keys(object)) {
    if (!expected.includes(name)) throw new TypeError(`${what} has no field ${name}`);
  }
  for (const name of expected) {
    if (!(name in object)) throw new TypeError(`${what}.${name} is missing`);
  }
}

function encodePart(part, object, what, bytes, at) {
  checkObject(what, object);
  const names = part.fields.map((field) => field.name);
  checkNames(what, object, names);
  for (const field of part.fields) field.encode(object[field.name], bytes, at + field.offset);
}

// Writes the record into bytes at `at`, over the bytes it was read from if it was read.
function encodeRecord(layout, record, bytes, at, what) {
  checkObject(what, record);
  const names = [];
  for (const part of layout.parts) {
    if (part.repeated) names.push(part.name);
    else names.push(...part.fields.map((field) => field.name));
  }
  checkNames(what, record, names);
  const base = record[BYTES];
  if (base instanceof Uint8Array && base.length === layout.size) bytes.set(base, at);
  for (const part of layout.parts) {
    if (!part.repeated) {
      encodePart(part, record, what, bytes, at + part.start);
      continue;
    }
    const entries = record[part.name];
    if (!Array.isArray(entries)) throw new TypeError(`${what}.${part.name} is an array, not ${typeName(entries)}`);
    if (entries.length !== part.times) {
      throw new RangeError(`${what}.${part.name} has ${part.times} entries on this board, not ${entries.length}`);
    }
    entries.forEach((entry, i) =>
      encodePart(part, entry, `${what}.${part.name}[${i}]`, bytes, at + part.start + i * part.size),
    );
  }
}

// The bytes of the records, each checked whole before any is written.
function encodeRecords(layout, records) {
  const bytes = Buffer.alloc(layout.size * records.length);
  const what = layout.parts.length === 1 ? layout.parts[0].name : `${layout.file.name}'s record`;
  records.forEach((record, i) =>
    encodeRecord(layout, record, bytes, i * layout.size, records.length === 1 ? what : `${what}[${i}]`),
  );
  return bytes;
}

// Field `name` of the layout, in the first part that has one, and its byte in the record: in
// entry `entry` (from 0) of a part that comes more than once, which must then be given.
function fieldAt(layout, name, entry) {
  if (typeof name !== 'string') throw new TypeError(`a field is named by a string, not ${typeName(name)}`);
  for (const part of layout.parts) {
    const field = part.fields.find((candidate) => candidate.name === name);
    if (!field) continue;
    if (!part.repeated) {
      if (entry !== undefined) throw new RangeError(`${part.name}.${name} comes once in the record: it takes no entry`);
      return { field, offset: part.start + field.offset };
    }
    if (entry === undefined)
      throw new RangeError(`${part.name}.${name} comes in each of ${part.times} entries: name one`);
    integer('entry', entry, 0, part.times - 1);
    return { field, offset: part.start + entry * part.size + field.offset };
  }
  throw new RangeError(`a record of ${layout.file.name} has no field ${JSON.stringify(name)}`);
}

// The bytes that put `value` in the field (a text: its characters and the NUL).
function encodeField(field, value) {
  const bytes = Buffer.alloc(field.width);
  return bytes.subarray(0, field.encode(value, bytes, 0));
}

function recordNumber(what, value) {
  return integer(what, value, 1, MAX_RECORD);
}

module.exports = {
  TABLE,
  BYTES,
  fileNamed,
  layoutOf,
  decodeRecords,
  encodeRecords,
  fieldAt,
  encodeField,
  recordNumber,
};
