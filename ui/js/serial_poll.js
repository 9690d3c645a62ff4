// The serial view's poll loop, started once by the background start-up.
const SERIAL_POLL_PAUSE_MS = 20;

// Pulls output and status of the shown serial session. Cycles never overlap: the
// pause counts from the end of the previous one, and no answer, good or bad, ends the loop.
async function pollSerialLoop() {
  try {
    const sid = window.AppState.serial.activeSessionId;
    if (sid && Serial.shouldPoll(sid)) {
      let answer = null;
      try {
        answer = await invoke('poll_serial', { sessionId: sid });
      } catch (e) {
        answer = null;  // a failed poll is not reported
      }
      Serial.applyPoll(sid, answer);
    }
  } catch (e) {
    console.error('Serial poll:', e);
  } finally {
    setTimeout(pollSerialLoop, SERIAL_POLL_PAUSE_MS);
  }
}
