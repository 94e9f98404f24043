// The status page in chromium, served by the real receiver against the development
// relay, paired by the phone simulator: what the user sees from the first start to
// the ready view, and what the page's forms and links do to the running receiver.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  chooseLanguage, closePage, imageLoads, openPage, phone, polls, shot, startBrowser, startReceiver, startRelay,
  waitFor, workdir,
} from "./harness.mjs";
import { DICT, qrImage, readTexts } from "./texts.mjs";

async function codeOnOffer(receiver) {
  return waitFor(async () => {
    const s = await receiver.state();
    return s?.pairCode ? s : null;
  }, { what: "pairing code", detail: receiver.log });
}

// What a phone's camera would read from the QR image as the browser draws it.
async function scanQR(page, file) {
  await page.locator("#qr img").screenshot({ path: file });
  return new Promise((resolve, reject) => {
    execFile("zbarimg", ["--raw", "-q", "--nodbus", file], (err, stdout) =>
      err ? reject(err) : resolve(stdout.replace(/\n$/, "")),
    );
  });
}

// Light text on a dark ground or the reverse, as the page's body shows it.
function theme(page) {
  return page.evaluate(() => {
    const lum = (c) => {
      const [r, g, b] = c.match(/\d+/g).map(Number);
      return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    };
    const st = getComputedStyle(document.body);
    const bg = lum(st.backgroundColor);
    const fg = lum(st.color);
    return bg > 0.8 && fg < 0.3 ? "light" : bg < 0.2 && fg > 0.7 ? "dark" : `unclear ${bg} ${fg}`;
  });
}

test("an unpaired receiver offers its code as a QR image and an address, in either language", async (t) => {
  const dir = workdir(t);
  const relay = await startRelay(t);
  const receiver = await startReceiver(t, dir, { relay: relay.base });
  const browser = await startBrowser(t);
  const page = await openPage(browser, receiver.url, { languages: ["en-US"] });

  const state = await codeOnOffer(receiver);
  assert.equal(state.joinUrl, `${relay.base}/${state.pairCode}`);
  const qrPath = `/qr.png?v=${encodeURIComponent(state.pairCode)}`;
  await waitFor(async () => (await qrImage(page)) === qrPath, { what: "QR image loaded" });
  assert.equal((await readTexts(page)).addr, state.joinUrl);
  assert.equal(await page.title(), "Sarvonel Receiver");
  assert.deepEqual(await page.locator("#qr img").boundingBox().then((b) => [b.width, b.height]), [176, 176]);
  for (const hidden of ["#ready", "#offline", "#diaglink", "#langMenu"]) assert.ok(await page.isHidden(hidden), hidden);
  assert.equal(await scanQR(page, path.join(dir, "qr.png")), state.joinUrl);

  assert.equal(await theme(page), "light");
  await shot(page, "pairing-en-light");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await theme(page), "dark");
  await shot(page, "pairing-en-dark");
  await page.emulateMedia({ colorScheme: "light" });

  await t.test("the menu opens, closes on a click elsewhere, and switches the language", async () => {
    await page.click("#langBtn");
    assert.ok(await page.isVisible("#langMenu"));
    await page.click("#pairing h1");
    assert.ok(await page.isHidden("#langMenu"));

    const loads = (await imageLoads(page)).length;
    await chooseLanguage(page, "zh");
    assert.ok(await page.isHidden("#langMenu"));
    const texts = await readTexts(page);
    assert.equal(texts.lang, "zh-CN");
    assert.equal(texts.current, DICT.zh._n);
    assert.deepEqual(texts.html["pair.h1"], [DICT.zh["pair.h1"]]);
    assert.deepEqual(texts.text["pair.or"], [DICT.zh["pair.or"]]);
    assert.deepEqual(
      await page.$$eval("#langMenu [data-lang]", (bs) => bs.map((b) => [b.dataset.lang, b.getAttribute("aria-current")])),
      [["en", "false"], ["zh", "true"]],
    );
    // The next poll draws the code again, and the address stays.
    await waitFor(async () => (await imageLoads(page)).length > loads, { what: "QR image loaded again" });
    assert.deepEqual((await imageLoads(page)).slice(loads), [qrPath]);
    await waitFor(async () => (await qrImage(page)) === qrPath, { what: "QR image shown again" });
    assert.equal((await readTexts(page)).addr, state.joinUrl);
    await shot(page, "pairing-zh-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "pairing-zh-dark");
    await page.emulateMedia({ colorScheme: "light" });
  });

  await t.test("the chosen language survives a reload", async () => {
    for (const lang of ["zh", "en"]) {
      if ((await readTexts(page)).current !== DICT[lang]._n) await chooseLanguage(page, lang);
      assert.equal(await page.evaluate(() => localStorage.getItem("sv.lang")), lang);
      // The browser prefers English: only the stored choice can bring Chinese back.
      await page.reload();
      const texts = await readTexts(page);
      assert.equal(texts.current, DICT[lang]._n, `after reload in ${lang}`);
      assert.equal(texts.lang, lang === "zh" ? "zh-CN" : "en");
    }
  });

  await closePage(page, assert);
});

test("a receiver that can't reach the relay says so and links to its diagnostics", async (t) => {
  const dir = workdir(t);
  const relay = await startRelay(t);
  await relay.post("/dev/fail-pair-start", { times: 1000000 });
  const receiver = await startReceiver(t, dir, { relay: relay.base });
  const browser = await startBrowser(t);
  const page = await openPage(browser, receiver.url);

  await waitFor(async () => (await page.isVisible("#offline")) && (await page.textContent("#offline")), {
    what: "offline line",
  });
  const state = await receiver.state();
  assert.ok(state.offline);
  assert.equal(await page.textContent("#offline"), state.offline);
  const texts = await readTexts(page);
  assert.equal(texts.hint, DICT.en["qr.wait"]);
  assert.equal(texts.addr, "···");
  assert.ok(await page.isVisible("#diaglink"));
  assert.equal(await page.textContent("#diaglink"), "Connection details · Retry now");
  assert.deepEqual(
    await page.$$eval("#diaglink a", (as) => as.map((a) => [a.getAttribute("href"), a.target])),
    [["/diag", "_blank"], ["/diag?retry=1", "_blank"]],
  );
  await shot(page, "offline-en-light");
  await chooseLanguage(page, "zh");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await page.textContent("#diaglink"), "连接详情 · 立即重试");
  await shot(page, "offline-zh-dark");
  await chooseLanguage(page, "en");

  // Each link opens its own tab; the receiver must accept both from its own page.
  const open = async (name) => {
    const [tab] = await Promise.all([page.context().waitForEvent("page"), page.click(`#diaglink >> text=${name}`)]);
    await tab.waitForLoadState();
    const body = await tab.evaluate(() => document.body.innerText);
    await tab.close();
    return JSON.parse(body);
  };
  const report = await open("Connection details");
  assert.equal(report.relay, relay.base);
  assert.equal(report.paired, false);

  await relay.post("/dev/fail-pair-start", { times: 0 });
  assert.equal((await open("Retry now")).relay, relay.base);
  const fresh = await codeOnOffer(receiver);
  await waitFor(async () => (await qrImage(page)) === `/qr.png?v=${fresh.pairCode}`, { what: "QR image once online" });
  assert.ok(await page.isHidden("#offline"));
  assert.ok(await page.isHidden("#diaglink"));
  assert.equal((await readTexts(page)).addr, fresh.joinUrl);
  await closePage(page, assert);
});

test("after pairing, the ready view names the phone and keeps the save folder", async (t) => {
  const dir = workdir(t);
  const relay = await startRelay(t);
  const savedir = path.join(dir, "saved");
  const receiver = await startReceiver(t, dir, { relay: relay.base, savedir });
  const browser = await startBrowser(t);
  const page = await openPage(browser, receiver.url);

  const { pairCode } = await codeOnOffer(receiver);
  const name = "Ada's <b>Pixel</b> & co";
  await phone(dir, "pair", pairCode, "-relay", relay.base, "-name", name);
  await page.waitForSelector("#ready", { state: "visible", timeout: 30000 });
  assert.ok(await page.isHidden("#pairing"));
  assert.equal(await page.textContent("#peer"), name);
  assert.equal(await page.$$eval("#peer *", (els) => els.length), 0);
  assert.equal(await page.inputValue("#dir"), savedir);
  assert.ok(await page.isHidden("#last"));

  await t.test("polls never overwrite the folder being typed; Save stores it", async () => {
    const typed = path.join(dir, "typed <folder>");
    await page.fill("#dir", typed);
    // The stored folder changes meanwhile; the field keeps what the user is typing.
    const other = path.join(dir, "changed elsewhere");
    await fetch(receiver.url + "/savedir", { method: "POST", body: JSON.stringify({ dir: other }) });
    await polls(page, 2, (s) => s.saveDir === other);
    assert.equal(await page.inputValue("#dir"), typed);

    await page.click("#save");
    await waitFor(() => receiver.config().saveDir === typed, { what: "saved folder in config.json" });
    assert.equal((await receiver.state()).saveDir, typed);

    // Typing without saving, then leaving the field: the next poll shows the stored folder.
    await page.fill("#dir", "/not/saved");
    await page.click("#ready h1");
    await polls(page, 1);
    assert.equal(await page.inputValue("#dir"), typed);
    assert.equal(receiver.config().saveDir, typed);
  });

  await t.test("a landed file is shown by its path", async () => {
    const file = path.join(dir, "Invoice March.pdf");
    writeFileSync(file, "%PDF-1.4\n% scanned page\n%%EOF\n");
    await phone(dir, "send", file, "-relay", relay.base);
    const line = await waitFor(async () => {
      const text = await page.textContent("#last");
      return text.startsWith("Last received: ") && text;
    }, { what: "last received line", detail: receiver.log });
    const landed = line.slice("Last received: ".length);
    assert.equal(landed, (await receiver.state()).last);
    assert.equal(path.dirname(landed), receiver.config().saveDir);
    assert.ok(existsSync(landed), landed);

    await shot(page, "ready-en-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "ready-en-dark");
    await chooseLanguage(page, "zh");
    await page.emulateMedia({ colorScheme: "light" });
    assert.deepEqual((await readTexts(page)).html["ready.h1"], [DICT.zh["ready.h1"]]);
    await shot(page, "ready-zh-light");
    await chooseLanguage(page, "en");
  });

  await t.test("the quit link stops the receiver after its goodbye page", async () => {
    await page.click("#ready a.quit");
    await page.waitForURL(/\/quit$/);
    assert.equal(await page.textContent("body"), "Sarvonel Receiver has stopped. You can close this tab.");
    assert.deepEqual(await receiver.child.exited, { code: 0, signal: null });
  });

  await closePage(page, assert);
});
