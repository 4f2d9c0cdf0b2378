// The page's scripts as ES modules in Node. They are plain .js files for the browser, which
// Node before 20.19 reads as CommonJS; a copy of them beside a package.json that names them
// modules loads alike on every Node the tests run on.
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const pageDir = fileURLToPath(new URL('../../page/', import.meta.url));
const copyDir = mkdtempSync(path.join(os.tmpdir(), 'page-modules-'));
for (const name of readdirSync(pageDir)) {
  if (name.endsWith('.js')) copyFileSync(path.join(pageDir, name), path.join(copyDir, name));
}
writeFileSync(path.join(copyDir, 'package.json'), '{ "type": "module" }\n');
process.once('exit', () => rmSync(copyDir, { recursive: true, force: true }));

// importPage('invite_diff.js'): the page's module of that name.
export function importPage(name) {
  return import(pathToFileURL(path.join(copyDir, name)).href);
}
