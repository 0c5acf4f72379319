'use strict';
// The failures of the board handle as Error objects: a KivError of the status's own class
// (HeldError, NotFoundError...), whose code is the handle's status by name ('KIV_HELD'), status
// its number, message the handle's fixed message ("Unable to open:
// USERS.DAT"), path the host path of its file ('' when none) and errno the host's errno (0
// when the host gave none). An abort is an AbortError, as Node's own calls give.
const native = require('./native.js');

// The names of <kiv/board.h>'s kiv_status, by value.
const STATUS_NAMES = [
  'KIV_OK',
  'KIV_HELD',
  'KIV_NOT_FOUND',
  'KIV_NO_PERMISSION',
  'KIV_OUT_OF_RANGE',
  'KIV_MALFORMED',
  'KIV_IO',
  'KIV_NO_MEMORY',
  'KIV_MISUSE',
];
const MISUSE = 8;

class KivError extends Error {
  constructor(status, message, path = '', errno = 0) {
    super(message || native.statusText(status));
    this.name = new.target.name;
    this.code = STATUS_NAMES[status] ?? `KIV_STATUS_${status}`;
    this.status = status;
    this.path = path;
    this.errno = errno;
  }
}

// One class of KivError for each status, by <kiv/board.h>'s order: HeldError for KIV_HELD...
const STATUS_CLASSES = [
  undefined,
  'HeldError',
  'NotFoundError',
  'NoPermissionError',
  'OutOfRangeError',
  'MalformedError',
  'IoError',
  'NoMemoryError',
  'MisuseError',
].map((name) => name && { [name]: class extends KivError {} }[name]);

function errorOf(status, message, path, errno) {
  const Class = STATUS_CLASSES[status] ?? KivError;
  return new Class(status, message, path, errno);
}

function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal?.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// The error of a call's rejection by the addon: what it said of the handle, or an abort.
function failureOf(rejection, signal) {
  if (rejection?.aborted) return abortError(signal);
  if (typeof rejection?.status === 'number') {
    return errorOf(rejection.status, rejection.message, rejection.path, rejection.errno);
  }
  return rejection;
}

function closedError() {
  return errorOf(MISUSE, 'The board is closed');
}

// The classes by name, for the package's exports.
const ERROR_CLASSES = Object.fromEntries(STATUS_CLASSES.filter(Boolean).map((Class) => [Class.name, Class]));

module.exports = { KivError, ERROR_CLASSES, abortError, failureOf, closedError };
