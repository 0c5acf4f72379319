#!/usr/bin/env node
// listusers.js [CONFERENCE]
//
// Who is on the board: its users in the order of their keys, each user's key, record number, the
// messages the user has posted and the messages waiting for the user, in all conferences
// together or, when a conference number is given, in that conference alone. Run it from node
// 1's directory, the one that holds NODE.DAT and SYSDAT2.DAT.
'use strict';
const kiv = require('kiv');

async function main(argument) {
  const board = await kiv.openBoard('.');
  try {
    const { conferences } = board;
    if (argument !== undefined && !(/^\d+$/.test(argument) && argument >= 1 && argument <= conferences)) {
      console.error(`listusers: the board has conferences 1 to ${conferences}, not '${argument}'`);
      return 2;
    }
    const conference = argument === undefined ? 0 : Number(argument);
    const users = await board.count('USERS.DAT');
    console.log(`${users} users, ${conferences} conferences, ${board.fileAreas} file areas`);
    if (users > 0) {
      console.log(
        `${'Key'.padStart(10)} ${'Record'.padStart(6)} ${'Posted'.padStart(8)} ${'Waiting'.padStart(8)}` +
          (conference ? ` in conference ${conference}` : ''),
      );
    }
    // USERS.IDX holds the keys in ascending order, each with its user's record number.
    const entries = await board.count('USERS.IDX');
    const index = entries > 0 ? await board.readRecords('USERS.IDX', 1, entries) : [];
    for (const { UserKey: key, UserRecordNumber: number } of index) {
      const [user, supplemental] = await Promise.all([
        board.read('USERS.DAT', number),
        board.read('USERS.SUP', number),
      ]);
      // The entries of USERS.SUP are conference 1's, 2's... in order.
      const counts = supplemental.USERSSUPMESSAGE.map((entry) => entry.WaitingMessages);
      const waiting = conference ? counts[conference - 1] : counts.reduce((sum, count) => sum + count, 0);
      console.log(
        `${String(key).padStart(10)} ${String(number).padStart(6)} ${String(user.MessagesPosted).padStart(8)} ` +
          `${String(waiting).padStart(8)}`,
      );
    }
    return 0;
  } finally {
    await board.close();
  }
}

main(process.argv[2]).then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    console.error(`listusers: ${error.message}`);
    process.exitCode = 1;
  },
);
