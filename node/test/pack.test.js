'use strict';
// npm pack gives a package that installs where the library's development files are: the tree's
// build installed under a prefix of the test's own stands for them (found by pkg-config), the
// package is packed from the tree, installed into a project with npm (cmake-js builds its addon
// against that library), and used there on a board.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { makeBoard, place } = require('./support.js');

const BUILD = process.env.KIV_BUILD_DIR;
const CMAKE = process.env.KIV_CMAKE || 'cmake';
const NPM = process.env.KIV_NPM || 'npm';
const SOURCE = path.join(__dirname, '..');

test(
  'npm pack gives a package that installs and works on the installed library',
  { skip: !BUILD && 'KIV_BUILD_DIR names no build of the library to install' },
  (t) => {
    const work = place(t);
    const prefix = path.join(work, 'prefix');
    // npm's downloads go to a cache of the test's own, unless the caller names one (CI does).
    const npmCache = process.env.npm_config_cache || path.join(work, 'npm-cache');
    execFileSync(CMAKE, ['--install', BUILD, '--prefix', prefix], { stdio: 'ignore' });
    const packed = JSON.parse(
      execFileSync(NPM, ['pack', '--json', '--pack-destination', work], {
        cwd: SOURCE,
        encoding: 'utf8',
        env: { ...process.env, npm_config_cache: npmCache },
      }),
    );
    const files = packed[0].files.map((file) => file.path);
    for (const file of [
      'package.json',
      'index.d.ts',
      'README.md',
      'CMakeLists.txt',
      'lib/index.js',
      'lib/index.mjs',
      'src/addon.cc',
      'examples/listusers.js',
      'examples/postmessage.js',
    ]) {
      assert.ok(files.includes(file), `the package holds ${file}`);
    }
    assert.ok(
      !files.some((file) => file.startsWith('test/') || file.startsWith('build/')),
      'and neither tests nor a build',
    );

    const project = path.join(work, 'project');
    fs.mkdirSync(project);
    fs.writeFileSync(
      path.join(project, 'package.json'),
      JSON.stringify({ name: 'project', version: '1.0.0', private: true }),
    );
    const libdir = fs
      .readdirSync(prefix)
      .find((name) => name.startsWith('lib') && fs.existsSync(path.join(prefix, name, 'pkgconfig')));
    const environment = {
      ...process.env,
      PKG_CONFIG_PATH: path.join(prefix, libdir, 'pkgconfig'),
      npm_config_cache: npmCache,
    };
    execFileSync(NPM, ['install', '--no-audit', '--no-fund', '--loglevel=error', path.join(work, packed[0].filename)], {
      cwd: project,
      env: environment,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    fs.writeFileSync(
      path.join(project, 'level.mjs'),
      `
      import { openBoard } from 'kiv';
      const board = await openBoard(process.argv[2]);
      console.log((await board.read('NODE.DAT')).NodeSecurityLevel);
      await board.close();`,
    );
    const level = execFileSync(process.execPath, ['level.mjs', makeBoard(t)], {
      cwd: project,
      encoding: 'utf8',
      env: { ...environment, LD_LIBRARY_PATH: path.join(prefix, libdir) },
    });
    assert.equal(level.trim(), '10');
  },
);
