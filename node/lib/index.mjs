// The package as an ES module: import { openBoard } from 'kiv', or import kiv from 'kiv'.
import kiv from './index.js';

export const {
  openBoard,
  Board,
  KivError,
  HeldError,
  NotFoundError,
  NoPermissionError,
  OutOfRangeError,
  MalformedError,
  IoError,
  NoMemoryError,
  MisuseError,
  files,
} = kiv;
export default kiv;
