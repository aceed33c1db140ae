// The local service's audit trust pins, for builds that talk to it:
//   node tests/service/audit.js pins      prints the pins JSON text
'use strict';
const { auditPins } = require('./sign');

if (require.main === module) {
  if (process.argv[2] === 'pins') process.stdout.write(JSON.stringify(auditPins()));
  else {
    process.stderr.write('usage: node tests/service/audit.js pins\n');
    process.exitCode = 2;
  }
}

module.exports = { auditPins };
