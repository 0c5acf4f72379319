'use strict';
// The checks of the arguments that every call makes before anything is read or written: a value
// of the wrong type is a TypeError, one of the right type that does not fit is a RangeError.

function typeName(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return typeof value;
}

// `value` as a whole number from low to high.
function integer(what, value, low, high) {
  if (typeof value !== 'number') throw new TypeError(`${what} is a number, not ${typeName(value)}`);
  if (!Number.isInteger(value)) throw new RangeError(`${what}: ${value} is not a whole number`);
  if (value < low || value > high) throw new RangeError(`${what}: ${value} is outside ${low} to ${high}`);
  return value;
}

function string(what, value) {
  if (typeof value !== 'string') throw new TypeError(`${what} is a string, not ${typeName(value)}`);
  if (value.includes('\0')) throw new RangeError(`${what} holds a NUL`);
  return value;
}

// The options object of a call: undefined, or an object whose names are among `known`.
function options(what, value, known) {
  if (value === undefined) return {};
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new TypeError(`the options of ${what} are an object, not ${typeName(value)}`);
  }
  for (const name of Object.keys(value)) {
    if (!known.includes(name)) throw new TypeError(`${what} takes no option ${name} (only ${known.join(', ')})`);
  }
  return value;
}

function signal(value) {
  if (value === undefined) return undefined;
  if (!(value instanceof AbortSignal)) throw new TypeError(`signal is an AbortSignal, not ${typeName(value)}`);
  return value;
}

const MAX_RECORD = 32767; // record numbers are 16-bit
const MAX_INT32 = 2 ** 31 - 1;
const MAX_UINT32 = 2 ** 32 - 1;

module.exports = { typeName, integer, string, options, signal, MAX_RECORD, MAX_INT32, MAX_UINT32 };
