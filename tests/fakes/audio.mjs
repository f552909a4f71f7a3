// Real audio for the player: 16-bit mono PCM WAV files made in code, a sine
// tone with optional stretches of digital silence, and routes that serve them
// from the fake podcast hosts with byte ranges (the element seeks with them).

// seconds: length; silences: [[from, to], ...] in seconds, written as zeros.
export function wav({ seconds = 3, rate = 8000, frequency = 440, amplitude = 0.4, silences = [] } = {}) {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const quiet = silences.some(([from, to]) => t >= from && t < to);
    const v = quiet ? 0 : Math.round(amplitude * 32767 * Math.sin(2 * Math.PI * frequency * t));
    data.writeInt16LE(v, i * 2);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVE', 8, 'ascii');
  head.write('fmt ', 12, 'ascii');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20); // PCM
  head.writeUInt16LE(1, 22); // mono
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'ascii');
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// A podcast-host route answering with a WAV file (see podcasts.mjs).
export function wavRoute(host, path, options = {}) {
  return { host, path, contentType: 'audio/wav', ranges: true, bodyBase64: wav(options).toString('base64') };
}
