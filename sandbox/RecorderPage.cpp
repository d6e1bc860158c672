/*
 * Builds two HTML pages: the recorder, which captures the microphone in the browser and sends the
 * audio to the sandbox, and an error page in the same look. Both begin with the same head, which
 * holds the styles; the recorder adds a body with its script, the error page a short body without
 * one. The recorder page contains no data of a particular request: its script takes the
 * transaction from the second path segment and the token from the query parameter `t`. One text
 * therefore serves all requests, while the error page is put together anew for each message.
 */
#include "RecorderPage.h"

namespace sandbox {
namespace {

// Sized for the recording window's browser area, 244 x 76 pixels.
constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="th">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>บันทึกเสียง</title>
<link rel="icon" href="data:,">
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #f5f7fa; color: #1f2933;
  font: 13px Tahoma, Loma, "Noto Sans Thai", sans-serif; }
.box { display: flex; align-items: center; gap: 8px; height: 100%; padding: 0 10px; box-sizing: border-box; }
.dot { flex: none; width: 14px; height: 14px; border-radius: 50%; background: #9aa5b1; }
.rec .dot { background: #d62828; animation: pulse 1.2s ease-in-out infinite; }
.done .dot { background: #2d9d5c; }
.err .dot { background: #e08a00; }
@keyframes pulse { 50% { opacity: .25; } }
.main { flex: 1; min-width: 0; }
.line { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#state { font-weight: bold; }
#detail { margin-top: 2px; font-size: 11px; color: #52606d; }
#time { flex: none; font: bold 17px/1 Tahoma, monospace; font-variant-numeric: tabular-nums; }
.err #time { display: none; }
.err .line { white-space: normal; }
</style>
</head>
)html";

// Chunks get their number when they are recorded and are sent one after another through a promise
// chain, so they arrive in order. A failed send is repeated with the same number, up to five times
// with growing pauses, but a status below 500 other than success ends the attempts at once. By the
// time the last chunk is delivered the recorder is inactive; that chunk is sent with final=1 even
// if it is empty, since it tells the service that the audio is complete. While recording, an
// unreadable state answer is ignored, so a short network failure does not stop the recording.
constexpr std::string_view kBody = R"html(<body>
<div class="box" id="box">
  <div class="dot"></div>
  <div class="main"><div class="line" id="state">เตรียมไมโครโฟน…</div><div class="line" id="detail"></div></div>
  <div id="time">00:00</div>
</div>
<script>
"use strict";
(() => {
  const txn = location.pathname.split("/")[2] || "";
  const token = new URLSearchParams(location.search).get("t") || "";
  const base = "/recorder/" + encodeURIComponent(txn);
  const auth = { "X-Recorder-Token": token };
  const $ = (id) => document.getElementById(id);
  const box = $("box"), stateText = $("state"), detail = $("detail"), clock = $("time");
  let recorder = null, started = 0, ticker = 0, watcher = 0, seq = 0, sentBytes = 0, failed = false;
  let uploads = Promise.resolve();

  const show = (kind, text, more) => {
    box.className = "box " + kind;
    stateText.textContent = text;
    detail.textContent = more || "";
    document.title = kind;
  };
  const kb = (n) => (n / 1024).toFixed(n < 10240 ? 1 : 0) + " KB";
  const mmss = (ms) => {
    const s = Math.floor(ms / 1000);
    return String(Math.floor(s / 60)).padStart(2, "0") + ":" + String(s % 60).padStart(2, "0");
  };
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));

  // A chunk is sent again after a network failure; the sandbox keeps one copy per number.
  async function post(blob, n, last) {
    for (let attempt = 1; attempt <= 5; attempt++) {
      try {
        const r = await fetch(base + "/audio?seq=" + n + "&final=" + (last ? 1 : 0), {
          method: "POST",
          headers: { ...auth, "Content-Type": blob.type || recorder.mimeType || "audio/webm" },
          body: blob,
        });
        if (r.ok) return true;
        if (r.status < 500) return false;
      } catch (e) { /* network trouble: try again */ }
      await pause(500 * attempt);
    }
    return false;
  }

  function upload(blob, last) {
    const n = seq++;
    uploads = uploads.then(async () => {
      if (await post(blob, n, last)) sentBytes += blob.size;
      else failed = true;
      if (failed) show("err", "ส่งเสียงไม่สำเร็จ", "เสียงบางส่วนอาจไม่ถึงระบบ");
      else if (last) stopped();
      else detail.textContent = "ส่งเสียงแล้ว " + kb(sentBytes);
    });
  }

  // All audio is in: the service now makes the summary, and the page says so until it is made.
  async function stopped() {
    const sent = "เสียง " + kb(sentBytes);
    show("done", "หยุดบันทึกแล้ว", "กำลังสรุปผล… (" + sent + ")");
    for (;;) {
      await pause(1000);
      const s = await transactionState();
      if (s === "completed") return show("done", "หยุดบันทึกแล้ว", "สรุปผลเสร็จแล้ว (" + sent + ")");
      if (s === "invalid" || failed) return;
    }
  }

  function stop() {
    if (recorder && recorder.state !== "inactive") recorder.stop();
  }

  async function transactionState() {
    try {
      const r = await fetch(base + "/state", { headers: auth, cache: "no-store" });
      if (r.status === 403) return "invalid";
      return r.ok ? (await r.json()).state : "";
    } catch (e) {
      return "";
    }
  }

  async function start() {
    const state = await transactionState();
    if (state === "invalid") return show("err", "ลิงก์บันทึกเสียงไม่ถูกต้อง");
    if (state !== "recording") return show("done", "การบันทึกเสียงนี้สิ้นสุดแล้ว");
    if (!navigator.mediaDevices || !window.MediaRecorder)
      return show("err", "เบราว์เซอร์นี้บันทึกเสียงไม่ได้");
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      if (e.name === "NotAllowedError") return show("err", "ไม่ได้รับอนุญาตให้ใช้ไมโครโฟน");
      if (e.name === "NotFoundError") return show("err", "ไม่พบไมโครโฟน");
      return show("err", "เปิดไมโครโฟนไม่สำเร็จ");
    }
    const type = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"]
      .find((t) => MediaRecorder.isTypeSupported(t));
    recorder = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
    recorder.ondataavailable = (e) => {
      const last = recorder.state === "inactive";
      if (e.data.size > 0 || last) upload(e.data, last);
    };
    recorder.onstop = () => {
      clearInterval(ticker);
      clearInterval(watcher);
      stream.getTracks().forEach((t) => t.stop());
      if (!failed) show("", "กำลังส่งเสียงส่วนสุดท้าย…", "ส่งเสียงแล้ว " + kb(sentBytes));
    };
    recorder.start(1000);
    started = Date.now();
    show("rec", "กำลังบันทึกเสียง", "พูดได้เลย ระบบกำลังฟังอยู่");
    ticker = setInterval(() => { clock.textContent = mmss(Date.now() - started); }, 250);
    // The recording ends when the service is told to stop (the analyse button); asked twice a
    // second, so that the last chunk is in well before the summary is asked for.
    watcher = setInterval(async () => {
      const s = await transactionState();
      if (s && s !== "recording") stop();
    }, 500);
  }

  // Once the page is first on screen it tells its service when that was, in milliseconds from the
  // start of its loading. A task queued from the first frame's animation callback runs once that
  // frame is painted; every browser has this, where not all report their paint timings.
  requestAnimationFrame(() => {
    const after = new MessageChannel();
    after.port1.onmessage = () => {
      fetch(base + "/painted", {
        method: "POST",
        headers: { ...auth, "Content-Type": "application/json" },
        body: JSON.stringify({ first_paint_ms: performance.now() }),
      }).catch(() => {});
    };
    after.port2.postMessage(0);
  });

  window.addEventListener("pagehide", stop);
  start();
})();
</script>
</body>
</html>
)html";

// Makes text fit for element content and quoted attributes. Each character is looked at once and
// the output is not scanned again, so the ampersand of a new entity is not escaped a second time:
// a<b & c becomes a&lt;b &amp; c. The bytes of multi-byte UTF-8 characters all lie above the ASCII
// range, so Thai text passes through unchanged.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The page is joined on the first call and kept until the program ends, so callers may hold on to
// the reference. C++ runs the initialisation of a local static once even when several threads
// arrive together.
const std::string& recorderPageHtml() {
  // The halves are converted to strings first, because two string_views cannot be joined with +.
  static const std::string page = std::string(kHead) + std::string(kBody);
  return page;
}

// The message is plain text, not markup: it is escaped before it goes into the page. The "err"
// class gives the dot its warning colour and lets a long message wrap instead of being cut off
// with an ellipsis. The class names must match the styles in kHead, so a change there has to be
// made here and in kBody as well. The head ends after its closing tag, which is why the body tag
// is opened here.
std::string recorderErrorHtml(std::string_view message) {
  return std::string(kHead) +
         "<body>\n<div class=\"box err\"><div class=\"dot\"></div><div class=\"main\">"
         "<div class=\"line\" id=\"state\">" +
         escapeHtml(message) + "</div></div></div>\n</body>\n</html>\n";
}

}  // namespace sandbox
