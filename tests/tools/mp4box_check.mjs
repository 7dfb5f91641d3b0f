// Reads an MP4 file with mp4box.js and prints what it found as JSON.
// Usage: node mp4box_check.mjs <mp4box module dir> <file>
// Exit status 0 when the file parsed without an error, 1 otherwise.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [moduleDir, file] = process.argv.slice(2);
const MP4Box = await import(pathToFileURL(join(moduleDir, 'dist', 'mp4box.all.mjs')).href);

let failed = null;
const mp4 = MP4Box.createFile();
mp4.onError = (e) => { failed = String(e); };

const bytes = readFileSync(file);
const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
buffer.fileStart = 0;
mp4.appendBuffer(buffer);
mp4.flush();

const info = mp4.getInfo();
const tracks = (info.tracks || []).map((t) => ({
  id: t.id, codec: t.codec, timescale: t.timescale, nb_samples: t.nb_samples,
  width: t.video ? t.video.width : undefined, height: t.video ? t.video.height : undefined,
  channels: t.audio ? t.audio.channel_count : undefined,
  sample_rate: t.audio ? t.audio.sample_rate : undefined,
}));
console.log(JSON.stringify({ error: failed, fragmented: !!info.isFragmented, tracks }));
process.exit(failed || tracks.length === 0 ? 1 : 0);
