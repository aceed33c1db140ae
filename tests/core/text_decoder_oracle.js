// Reference answers for the text-decoding differential test: reads one JSON request per line on
// standard input ({"label": …, "bytes": base64}) and writes one JSON answer per line, in order:
// {"text": …} as the Encoding Standard's decode gives it (a byte-order mark decides over the
// label, then the label's decoder with replacement), using Node's TextDecoder; {"unsupported":
// true} for a label Node does not decode.
'use strict';
const fs = require('fs');

const DEPARTS = new Set(['windows-1252', 'big5', 'euc-kr', 'shift_jis']);

const lines = fs.readFileSync(0, 'utf8').split('\n').filter((line) => line.length > 0);
const out = [];
for (const line of lines) {
  const request = JSON.parse(line);
  let bytes = Buffer.from(request.bytes, 'base64');
  let label = request.label;
  if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
    label = 'utf-8';
    bytes = bytes.subarray(3);
  } else if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) {
    label = 'utf-16be';
    bytes = bytes.subarray(2);
  } else if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) {
    label = 'utf-16le';
    bytes = bytes.subarray(2);
  }
  let decoder;
  try {
    decoder = new TextDecoder(label, {ignoreBOM: true});
  } catch (e) {
    out.push(JSON.stringify({unsupported: true}));
    continue;
  }
  // Where Node 20 departs from the Standard:
  // - GBK uses a GBK table without gb18030's four-byte forms, while the Standard decodes GBK
  //   with the gb18030 decoder: asked of the gb18030 decoder instead;
  // - the windows-1252 labels decode as ISO-8859-1 and lose a leading 0xFF; Big5 and EUC-KR
  //   lack rows of the Standard's indexes (HKSCS, the UHC extension) and drop bytes; Shift_JIS
  //   drops the ASCII byte after an unmapped pair, which the Standard keeps: reported as
  //   departing, and the test holds those decoders to fixed cases instead.
  if (DEPARTS.has(decoder.encoding)) {
    out.push(JSON.stringify({departs: true}));
    continue;
  }
  if (decoder.encoding === 'gbk') decoder = new TextDecoder('gb18030', {ignoreBOM: true});
  out.push(JSON.stringify({text: decoder.decode(bytes)}));
}
fs.writeFileSync(1, out.join('\n') + (out.length ? '\n' : ''));
