// The page's texts as a user must see them, in both languages.
export const DICT = {
  en: {
    "_n": "English",
    "pair.h1": "Pair your phone<br><span>once.</span>",
    "pair.lede": "Open the app on your phone and scan this code.",
    "pair.or": "Or open this address on your phone",
    "diag.details": "Connection details",
    "diag.retry": "Retry now",
    "ready.h1": "Ready.<br><span>Nothing to do.</span>",
    "ready.from": "Scans from",
    "ready.land": "land in the folder below, on their own.",
    "ready.saveTo": "Save to",
    "ready.save": "Save",
    "quit": "Stop Sarvonel Receiver",
    "qr.gen": "Generating…",
    "qr.wait": "Waiting for<br>a connection…",
    "code.expired": "Code expired",
  },
  zh: {
    "_n": "简体中文",
    "pair.h1": "和手机配对<br><span>一次就好。</span>",
    "pair.lede": "在手机上打开 Sarvonel，扫描这个二维码。",
    "pair.or": "或在手机上打开这个地址",
    "diag.details": "连接详情",
    "diag.retry": "立即重试",
    "ready.h1": "就绪。<br><span>什么都不用做。</span>",
    "ready.from": "来自",
    "ready.land": "的扫描件会自动落到下面这个文件夹。",
    "ready.saveTo": "保存到",
    "ready.save": "保存",
    "quit": "退出 Sarvonel 接收端",
    "qr.gen": "生成中…",
    "qr.wait": "等待连接…",
    "code.expired": "配对码已过期",
  },
};

// Shown in English whatever the language.
export const FALLBACK_HINT = "Enter the code below<br>on your phone";
export const EXPIRED_HINT = "Code expired.<br>Restart the app.";

// What the page shows: every translated element (by its key) and the QR area's hint.
export function readTexts(page) {
  return page.evaluate(() => {
    const out = { text: {}, html: {} };
    for (const el of document.querySelectorAll("[data-i18n]")) {
      (out.text[el.dataset.i18n] ||= []).push(el.textContent);
    }
    for (const el of document.querySelectorAll("[data-i18n-html]")) {
      (out.html[el.dataset.i18nHtml] ||= []).push(el.innerHTML);
    }
    out.lang = document.documentElement.lang;
    out.current = document.getElementById("langCur").textContent;
    out.hint = document.querySelector("#qr .none")?.innerHTML ?? null;
    out.addr = document.getElementById("addr").textContent;
    return out;
  });
}

// The QR area holds a loaded image alone: its address, or null.
export function qrImage(page) {
  return page.evaluate(() => {
    const qr = document.getElementById("qr");
    const img = qr.querySelector("img");
    if (!img || qr.children.length !== 1 || !img.complete || img.naturalWidth === 0) return null;
    return new URL(img.src).pathname + new URL(img.src).search;
  });
}
