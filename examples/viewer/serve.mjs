// A static file server on 127.0.0.1 for the viewer and the browser test: the project's
// files (the client module, the viewer and its three.js), and optionally one more folder
// under /files/. Usage: node serve.mjs [port] [folder for /files/]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const types = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript', '.js': 'text/javascript',
  '.css': 'text/css', '.json': 'application/json', '.png': 'image/png' };

// Resolves a request path inside `base`; nothing outside it is ever served.
function inside(base, path) {
  const full = normalize(join(base, decodeURIComponent(path)));
  return full.startsWith(base + '/') || full === base ? full : null;
}

export function serve(port = 0, files = null) {
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const file = path.startsWith('/files/') && files ? inside(resolve(files), path.slice(6)) : inside(root, path);
    try {
      if (!file) throw new Error('outside');
      const target = file.endsWith('/') ? join(file, 'index.html') : file;
      const body = await readFile(target);
      response.writeHead(200, { 'Content-Type': types[extname(target)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('Not Found');
    }
  });
  return new Promise((done) => server.listen(port, '127.0.0.1', () => done(server)));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const server = await serve(Number(process.argv[2] ?? 8080), process.argv[3] ?? null);
  console.log(`viewer: http://127.0.0.1:${server.address().port}/examples/viewer/`);
}
