'use strict';
// The types of index.d.ts against the package: a program written on them compiles under tsc
// --strict and its misuses do not, and every name that they declare is the package's, every
// name of the package declared.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { kiv, PACKAGE, place } = require('./support.js');

// TypeScript and Node's types: the tree's build fetched them (KIV_NODE_DEPS), or the package's
// own development dependencies are installed.
const DEPS = [process.env.KIV_NODE_DEPS, path.join(PACKAGE, 'node_modules')].find(
  (directory) => directory && fs.existsSync(path.join(directory, 'typescript', 'bin', 'tsc')),
);
const DECLARATIONS = fs.readFileSync(path.join(PACKAGE, 'index.d.ts'), 'utf8');

test(
  'a program on the types compiles, and its misuses are refused',
  { skip: !DEPS && 'TypeScript is not installed' },
  (t) => {
    const project = place(t);
    fs.mkdirSync(path.join(project, 'node_modules', '@types'), { recursive: true });
    fs.symlinkSync(PACKAGE, path.join(project, 'node_modules', 'kiv'));
    fs.symlinkSync(path.join(DEPS, '@types', 'node'), path.join(project, 'node_modules', '@types', 'node'));
    fs.copyFileSync(path.join(__dirname, 'types', 'usage.ts'), path.join(project, 'usage.ts'));
    fs.writeFileSync(
      path.join(project, 'tsconfig.json'),
      JSON.stringify({
        compilerOptions: {
          strict: true,
          noEmit: true,
          module: 'node16',
          moduleResolution: 'node16',
          target: 'es2022',
          lib: ['es2022', 'esnext.disposable'],
          esModuleInterop: true,
          types: ['node'],
        },
        files: ['usage.ts'],
      }),
    );
    // A misuse that compiled would make its @ts-expect-error an error of its own.
    execFileSync(process.execPath, [path.join(DEPS, 'typescript', 'bin', 'tsc'), '-p', project], { encoding: 'utf8' });
  },
);

// The names declared by `export function|class|const NAME` at the top of index.d.ts.
function declaredExports() {
  return [...DECLARATIONS.matchAll(/^export (?:declare )?(?:function|class|const) (\w+)/gm)].map((match) => match[1]);
}

test('every name declared is exported, and every name exported declared', () => {
  const exported = Object.keys(kiv).filter((name) => name !== 'default');
  assert.deepEqual(new Set(declaredExports()), new Set(exported));
  // The board's methods and properties, as the class declares them.
  const body = /export class Board[^{]*\{([\s\S]*?)\n\}/.exec(DECLARATIONS)[1];
  const declared = [...body.matchAll(/^ {2}(?:readonly )?(\w+)\s*[(:]/gm)]
    .map((match) => match[1])
    .filter((name) => name !== 'constructor');
  const actual = Object.getOwnPropertyNames(kiv.Board.prototype).filter((name) => name !== 'constructor');
  assert.deepEqual(new Set(declared), new Set(actual));
  assert.equal(typeof kiv.Board.prototype[Symbol.asyncDispose], Symbol.asyncDispose ? 'function' : 'undefined');
});
