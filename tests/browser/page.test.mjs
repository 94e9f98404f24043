// The status page in chromium over the real UI server, with a board whose state the
// test sets: the states that a running receiver reaches only slowly (an expired code)
// or by accident (a task error holding markup, a code too long to draw).

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  chooseLanguage, closePage, imageLoads, openPage, polls, shot, startBoard, startBrowser, waitFor, workdir,
} from "./harness.mjs";
import { DICT, EXPIRED_HINT, FALLBACK_HINT, qrImage, readTexts } from "./texts.mjs";

const RELAY = "http://127.0.0.1:9/";

test("status page over a board set by the test", async (t) => {
  const dir = workdir(t);
  const browser = await startBrowser(t);

  await t.test("language comes from storage, else the browser's preferences in order", async (t) => {
    const board = await startBoard(t, dir);
    const cases = [
      { languages: ["zh-TW"], want: "zh" },
      { languages: ["fr", "en-GB"], want: "en" },
      { languages: ["fr"], want: "en" },
      { languages: ["de", "zh-HK", "en-US"], want: "zh" },
      { languages: ["de", "en-GB", "zh-CN"], want: "en" },
      { languages: ["en-US"], storage: { "sv.lang": "zh" }, want: "zh" },
      { languages: ["zh-TW"], storage: { "sv.lang": "en" }, want: "en" },
      { languages: ["zh-CN"], storage: { "sv.lang": "fr" }, want: "zh" },
    ];
    for (const c of cases) {
      const page = await openPage(browser, board.url, c);
      const what = JSON.stringify(c);
      // The browser really prefers what the case says; otherwise "en" would pass by default.
      assert.deepEqual(await page.evaluate(() => navigator.languages), c.languages, what);
      const texts = await readTexts(page);
      assert.equal(texts.lang, c.want === "zh" ? "zh-CN" : "en", what);
      assert.equal(texts.current, DICT[c.want]._n, what);
      assert.deepEqual(texts.html["pair.h1"], [DICT[c.want]["pair.h1"]], what);
      await closePage(page, assert);
    }
  });

  await t.test("every text in both languages, hints included", async (t) => {
    for (const lang of ["en", "zh"]) {
      const board = await startBoard(t, dir, { relay: RELAY });
      const page = await openPage(browser, board.url, { storage: { "sv.lang": lang } });
      const want = DICT[lang];
      await polls(page);
      const texts = await readTexts(page);
      const shown = new Set([...Object.keys(texts.text), ...Object.keys(texts.html), "_n"]);
      for (const [key, values] of Object.entries(texts.text)) {
        for (const v of values) assert.equal(v, want[key], `${lang} ${key}`);
      }
      for (const [key, values] of Object.entries(texts.html)) {
        for (const v of values) assert.equal(v, want[key], `${lang} ${key}`);
      }
      assert.equal(texts.current, want._n);
      assert.equal(texts.hint, want["qr.gen"], "the hint before any code");
      assert.equal(texts.addr, "···");

      await board.send("offline relay unreachable");
      await waitFor(async () => (await readTexts(page)).hint === want["qr.wait"], { what: `${lang} waiting hint` });

      await board.send("offline");
      await board.send("code ABCD2345");
      await board.send("expired");
      await waitFor(async () => (await readTexts(page)).addr === want["code.expired"], { what: `${lang} expiry` });
      assert.equal((await readTexts(page)).hint, EXPIRED_HINT);

      // Only the two hints that appear with a state are missing from the document itself.
      const missing = Object.keys(want).filter((k) => !shown.has(k));
      assert.deepEqual(missing.sort(), ["code.expired", "qr.wait"]);
      await closePage(page, assert);
    }
  });

  await t.test("an expired code shows its notice on every poll, until a new code", async (t) => {
    const board = await startBoard(t, dir, { relay: RELAY });
    await board.send("code EXPIRE01");
    const page = await openPage(browser, board.url);
    await waitFor(async () => (await qrImage(page)) === "/qr.png?v=EXPIRE01", { what: "first QR image" });
    assert.equal((await readTexts(page)).addr, "http://127.0.0.1:9/EXPIRE01");

    await board.send("expired");
    await waitFor(async () => (await readTexts(page)).hint === EXPIRED_HINT, { what: "expiry notice" });
    await polls(page, 2);
    let texts = await readTexts(page);
    assert.equal(texts.hint, EXPIRED_HINT);
    assert.equal(texts.addr, "Code expired");
    await shot(page, "expired-en-light");

    // A language switch asks for the image again, but the notice keeps its place.
    const before = (await imageLoads(page)).length;
    await chooseLanguage(page, "zh");
    await page.emulateMedia({ colorScheme: "dark" });
    await waitFor(async () => (await imageLoads(page)).length > before, { what: "QR image loaded again" });
    await polls(page, 2);
    texts = await readTexts(page);
    assert.equal(texts.addr, "配对码已过期");
    assert.equal(texts.hint, EXPIRED_HINT);
    await shot(page, "expired-zh-dark");

    await board.send("code FRESH002");
    await waitFor(async () => (await qrImage(page)) === "/qr.png?v=FRESH002", { what: "new code's image" });
    assert.equal((await readTexts(page)).addr, "http://127.0.0.1:9/FRESH002");
    await closePage(page, assert);
  });

  await t.test("offline keeps the waiting hint and asks for no new image of the same code", async (t) => {
    const board = await startBoard(t, dir, { relay: RELAY });
    await board.send("code SAME0001");
    const page = await openPage(browser, board.url);
    await waitFor(async () => (await qrImage(page)) === "/qr.png?v=SAME0001", { what: "QR image" });
    await board.send("offline relay: connection refused <again>");
    await polls(page, 3);
    const texts = await readTexts(page);
    assert.equal(texts.hint, DICT.en["qr.wait"]);
    assert.equal(texts.addr, "http://127.0.0.1:9/SAME0001");
    assert.equal(await page.textContent("#offline"), "relay: connection refused <again>");
    assert.ok(await page.isVisible("#diaglink"));
    assert.deepEqual(await imageLoads(page), ["/qr.png?v=SAME0001"]);

    await board.send("offline");
    await board.send("code NEXT0002");
    await waitFor(async () => (await qrImage(page)) === "/qr.png?v=NEXT0002", { what: "new code's image" });
    assert.ok(await page.isHidden("#offline"));
    assert.ok(await page.isHidden("#diaglink"));
    await closePage(page, assert);
  });

  await t.test("a code the server cannot draw falls back to the address", async (t) => {
    const board = await startBoard(t, dir, { relay: RELAY });
    const code = "C".repeat(300);
    await board.send(`code ${code}`);
    const page = await openPage(browser, board.url);
    await waitFor(async () => (await readTexts(page)).hint === FALLBACK_HINT, { what: "fallback hint" });
    assert.equal((await readTexts(page)).addr, RELAY + code);
    await closePage(page, assert);
  });

  await t.test("another page cannot frame the status page", async (t) => {
    const board = await startBoard(t, dir);
    // Another origin on this computer, which the browser lets frame loopback pages; its
    // document is a JSON answer, which brings no policy of its own.
    const other = board.url.replace("127.0.0.1", "localhost");
    const page = await openPage(browser, other + "/state");
    const frameOf = async (src) => {
      await page.setContent(`<iframe src="${src}"></iframe>`);
      const frame = await (await page.$("iframe")).contentFrame();
      await frame.waitForLoadState();
      return frame.evaluate(() => document.body?.innerText ?? "");
    };
    // A framed answer of the same server shows that framing works from there at all.
    assert.match(await frameOf(board.url + "/state"), /"pairCode"/);
    assert.doesNotMatch(await frameOf(board.url + "/"), /Sarvonel Receiver/);
    await page.context().close();
  });

  await t.test("task errors and names holding markup are shown literally", async (t) => {
    const board = await startBoard(t, dir, { saveDir: "/srv/<scans>" });
    const name = "Ada's <i>Pixel</i> & co";
    const error = 'fetch chunk 0: <img src=x onerror="window.pwned=1"><b>bad</b> &amp; worse';
    await board.send(`paired ${name}`);
    await board.send("landed /srv/scans/first.pdf");
    const page = await openPage(browser, board.url);
    await waitFor(async () => (await page.textContent("#last")) === "Last received: /srv/scans/first.pdf", {
      what: "last file",
    });
    assert.ok(await page.isHidden("#pairing"));
    assert.equal(await page.textContent("#peer"), name);
    assert.equal(await page.inputValue("#dir"), "/srv/<scans>");

    await board.send(`error ${error}`);
    await waitFor(async () => (await page.textContent("#last")) === error, { what: "error text" });
    const shown = await page.evaluate(() => ({
      err: document.querySelector("#last .err")?.textContent,
      elements: document.querySelectorAll("#last *").length,
      peerElements: document.querySelectorAll("#peer *").length,
      pwned: window.pwned,
    }));
    assert.deepEqual(shown, { err: error, elements: 1, peerElements: 0, pwned: undefined });
    await shot(page, "error-en-light");
    await chooseLanguage(page, "zh");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "error-zh-dark");

    await board.send("landed /srv/scans/second.pdf");
    await waitFor(async () => (await page.textContent("#last")) === "Last received: /srv/scans/second.pdf", {
      what: "a landing clears the error",
    });
    await closePage(page, assert);
  });
});
