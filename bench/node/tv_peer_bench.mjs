// The peer side of bench/tv_devtools_bench: the same measurements made with puppeteer-core on the
// same Chromium, the same page and the same expressions. Prints one JSON line of samples.
//
//   node tv_peer_bench.mjs <port> <url fragment of the page> <round trips> <chunks> <chunk file>
//
// Connects through the browser endpoint (browserURL), as puppeteer does; never downloads a browser.
import { readFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [port, fragment, roundTrips, chunks, chunkFile] = process.argv.slice(2);
const chunkExpression = readFileSync(chunkFile, 'utf8');

const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
try {
  const page = (await browser.pages()).find((p) => p.url().includes(fragment));
  if (!page) throw new Error(`no page with ${fragment}`);
  const session = await page.createCDPSession();
  const params = (expression) => ({ expression, awaitPromise: true, returnByValue: true });

  const micros = async (fn) => {
    const t0 = process.hrtime.bigint();
    await fn();
    return Number(process.hrtime.bigint() - t0) / 1000;
  };
  const run = async (n, fn) => {
    const out = [];
    for (let i = 0; i < n; i++) out.push(await micros(fn));
    return out;
  };

  // Warm-up: JIT, the session, the page's context.
  await run(200, () => session.send('Runtime.evaluate', params('1')));
  await run(200, () => page.evaluate('1'));
  await run(2, () => session.send('Runtime.evaluate', params(chunkExpression)));

  const result = {
    session_round_trip_us: await run(+roundTrips, () => session.send('Runtime.evaluate', params('1'))),
    page_round_trip_us: await run(+roundTrips, () => page.evaluate('1')),
    session_chunk_us: await run(+chunks, async () => {
      const r = await session.send('Runtime.evaluate', params(chunkExpression));
      if (r.exceptionDetails || typeof r.result.value !== 'number') throw new Error('chunk failed');
    }),
    page_chunk_us: await run(+chunks, () => page.evaluate(chunkExpression)),
  };
  await session.detach();
  console.log(JSON.stringify(result));
} finally {
  await browser.disconnect();
}
