// Start-up of the SSH view, called once by the page start-up.
function initSSH() {
  if (window.SshSession) SshSession.init();
}
