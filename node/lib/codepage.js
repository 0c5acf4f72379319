'use strict';
// Text of the board's files: characters of the DOS code page 437, one byte each. Bytes 0 to 127
// are ASCII; these are bytes 128 to 255, in order.
const UPPER =
  'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ' +
  'áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐' +
  '└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀' +
  'αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';

const BYTE_OF = new Map([...UPPER].map((character, i) => [character, 128 + i]));

// The text of bytes[start, end): ASCII as it is, the upper half through the code page.
function decode(bytes, start, end) {
  let ascii = true;
  for (let i = start; i < end; i++) {
    if (bytes[i] >= 128) {
      ascii = false;
      break;
    }
  }
  if (ascii) return bytes.toString('latin1', start, end);
  let text = '';
  for (let i = start; i < end; i++) {
    const byte = bytes[i];
    text += byte < 128 ? String.fromCharCode(byte) : UPPER[byte - 128];
  }
  return text;
}

// The bytes of `text`; null when the code page lacks one of its characters, which is then put
// in failure.character.
function encode(text, failure) {
  const bytes = Buffer.allocUnsafe(text.length);
  let i = 0;
  for (const character of text) {
    const code = character.codePointAt(0);
    const byte = code < 128 ? code : BYTE_OF.get(character);
    if (byte === undefined) {
      failure.character = character;
      return null;
    }
    bytes[i++] = byte;
  }
  return bytes.subarray(0, i);
}

module.exports = { decode, encode };
