#!/usr/bin/env node
// postmessage.js SENDER-KEY RECIPIENT-KEY CONFERENCE
//
// A user's messages counted: records a message posted in a conference from one user to another,
// as a message editor does once the message is saved. The sender's count of messages posted
// and the recipient's count of messages waiting in that conference each go up by one, each
// record changed under its lock. Users are named by their keys in USERS.IDX (or ALIAS.IDX, when
// aliases are enabled). Prints both counts before and after. Run it from node 1's directory,
// the one that holds NODE.DAT and SYSDAT2.DAT.
'use strict';
const kiv = require('kiv');

async function main(args) {
  if (args.length !== 3) {
    console.error('usage: postmessage SENDER-KEY RECIPIENT-KEY CONFERENCE');
    return 2;
  }
  const [senderKey, recipientKey, conferenceText] = args;
  if (![senderKey, recipientKey].every((key) => /^\d+$/.test(key) && Number(key) < 2 ** 32)) {
    console.error('postmessage: a user key is a number from 0 to 4294967295');
    return 2;
  }
  const board = await kiv.openBoard('.');
  try {
    if (!(/^\d+$/.test(conferenceText) && conferenceText >= 1 && conferenceText <= board.conferences)) {
      console.error(`postmessage: no conference of this board has the number ${conferenceText}`);
      return 2;
    }
    const conference = Number(conferenceText);
    // The counters skip an unknown key in silence: the program looks the keys up first.
    const records = {};
    for (const key of [senderKey, recipientKey]) {
      records[key] = await board.findUser(Number(key));
      if (records[key] === null) {
        console.error(`postmessage: no user of this board has the key ${key}`);
        return 1;
      }
    }
    const sender = records[senderKey];
    const recipient = records[recipientKey];
    // Read afresh, as other nodes may have changed them meanwhile. The counters number
    // conferences from 1; USERS.SUP's entries are conference 1's, 2's... in order.
    const counts = async () => [
      (await board.read('USERS.DAT', sender)).MessagesPosted,
      (await board.read('USERS.SUP', recipient)).USERSSUPMESSAGE[conference - 1].WaitingMessages,
    ];
    const before = await counts();
    await board.messagesCounted(Number(senderKey), Number(recipientKey), conference);
    const after = await counts();
    console.log(
      `Message from key ${senderKey} (record ${sender}) to key ${recipientKey} (record ${recipient}) ` +
        `in conference ${conference}`,
    );
    console.log(`Sender's messages posted: ${before[0]} -> ${after[0]}`);
    console.log(`Recipient's messages waiting in conference ${conference}: ${before[1]} -> ${after[1]}`);
    return 0;
  } finally {
    await board.close();
  }
}

main(process.argv.slice(2)).then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    console.error(`postmessage: ${error.message}`);
    process.exitCode = 1;
  },
);
