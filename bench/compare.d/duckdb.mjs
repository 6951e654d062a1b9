// SPDX-License-Identifier: MIT
// DuckDB's answer for bench/compare: counts the GET requests of a W3C log by
// one field with one SQL query over the log read as space-separated CSV
// ('#' lines skipped, every column VARCHAR, named from the #Fields:
// directive), on THREADS threads. Prints "count value" lines, largest first.
// bench/compare copies it next to the node_modules folder it installed
// @duckdb/node-api into, so that the import resolves there.
//
//   node duckdb.mjs FILE FIELD THREADS
//   node duckdb.mjs --version
//
// DuckDB's `comment` option also cuts a data line at a '#' inside it, so the
// benchmark's logs hold no '#' in their values.
import { DuckDBInstance } from '@duckdb/node-api';
import { openSync, readSync, closeSync, writeSync } from 'node:fs';

const [file, field, threads] = process.argv.slice(2);
if (file === '--version') {
    const connection = await (await DuckDBInstance.create(':memory:')).connect();
    const [[version]] = (await connection.runAndReadAll('SELECT version()')).getRows();
    console.log(`DuckDB ${version}`);
    process.exit(0);
}

// The names of the #Fields: directive in the first 1 MiB.
function fieldNames(path) {
    const fd = openSync(path, 'r');
    const buffer = Buffer.alloc(1 << 20);
    const got = readSync(fd, buffer, 0, buffer.length, 0);
    closeSync(fd);
    for (const line of buffer.subarray(0, got).toString('latin1').split(/\r?\n|\r/)) {
        if (line.startsWith('#Fields:')) {
            return line.slice('#Fields:'.length).trim().split(' ');
        }
    }
    throw new Error(`${path}: no #Fields: directive`);
}

const sqlString = (s) => `'${s.replaceAll("'", "''")}'`;
const sqlName = (s) => `"${s.replaceAll('"', '""')}"`;
const columns = fieldNames(file).map((n) => `${sqlString(n)}: 'VARCHAR'`).join(', ');
const query = `SELECT ${sqlName(field)} AS value, count(*) AS hits
FROM read_csv(${sqlString(file)}, delim = ' ', header = false, comment = '#', quote = '',
              escape = '', auto_detect = false, columns = {${columns}})
WHERE ${sqlName('cs-method')} = 'GET'
GROUP BY ${sqlName(field)}
ORDER BY hits DESC`;

const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const connection = await instance.connect();
const reader = await connection.runAndReadAll(query);
const out = [];
for (const [value, hits] of reader.getRows()) {
    out.push(`${hits} ${value}\n`);
    if (out.length === 65536) {
        writeSync(1, out.join(''));
        out.length = 0;
    }
}
writeSync(1, out.join(''));
