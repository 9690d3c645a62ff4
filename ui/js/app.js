// Start-up of the page: the close protocol and the page-wide drop guard.
(function () {
  'use strict';
  const invoke = window.invoke;

  document.addEventListener('DOMContentLoaded', async function () {
    console.log('App Starting...');
    // A file dropped where nothing takes it must not be opened by the web view.
    window.addEventListener('dragover', function (e) { e.preventDefault(); });
    window.addEventListener('drop', function (e) { e.preventDefault(); });

    await window.listen('app-close-request', function () {
      invoke('force_app_exit').catch(function (e) { console.error('Exit failed:', e); });
    });
    document.getElementById('status').textContent = 'Ready.';
    console.log('Initialization Complete.');
  });
})();
