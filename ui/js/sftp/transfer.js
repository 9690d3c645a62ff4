// Upload queue: files dropped from the desktop (and the empty folders of dropped
// trees) go up in passes of several workers, with one automatic retry and a question
// for further ones. Each file is streamed by the back end from its local path
// (sftp_upload_path); the page never reads it.
// Uploads run one after another, each with its own state.
const SftpTransfer = window.SftpTransfer = (function () {
  'use strict';

  const CANCEL_TEXT = 'Cancelled by user';
  let chain = Promise.resolve();

  function el(id) { return document.getElementById(id); }

  function progress(title, detail, percent, colour) {
    if (title !== null) el('progress-title').textContent = title;
    if (detail !== null) el('progress-detail').textContent = detail;
    const fill = el('progress-bar-fill');
    if (percent !== null) fill.style.width = percent + '%';
    if (colour) fill.style.background = colour;
  }

  function panel(show) { el('progress-modal').style.display = show ? 'flex' : 'none'; }

  async function runPass(job, files, workers, word) {
    const queue = files.slice();
    let total = queue.length, finished = 0, failed = [];
    async function worker() {
      while (queue.length) {
        if (job.cancelled) return;
        const file = queue.shift();
        progress(word + ' ' + finished + '/' + total, String(file.name), Math.round(finished / total * 100),
          workers < 10 ? '#f1fa8c' : '#007acc');
        const folder = file.uploadRelPath ? SftpUtils.joinPath(job.dest, file.uploadRelPath) : job.dest;
        try {
          if (file.emptyFolder) {
            await invoke('sftp_create_entry', { hostId: job.hostId, path: folder, isDir: true });
            finished++;
            continue;
          }
          if (file.uploadRelPath && !job.cancelled) {
            try { await invoke('sftp_create_entry', { hostId: job.hostId, path: folder, isDir: true }); } catch (e) { /* shows as a failed write */ }
          }
          if (job.cancelled) return;
          await invoke('sftp_upload_path', { hostId: job.hostId, localPath: file.localPath,
            path: SftpUtils.joinPath(folder, file.name) });
        } catch (e) {
          const text = String(e);
          if (text.indexOf(CANCEL_TEXT) !== -1) job.cancelled = true;
          else { console.error('Upload Error (' + file.name + '):', text); failed.push(file); }
        }
        finished++;
      }
    }
    const n = Math.min(total, workers), all = [];
    for (let i = 0; i < n; i++) all.push(worker());
    await Promise.all(all);
    return failed;
  }

  // Asks before replacing what the folder on show already has: files dropped by
  // themselves under a name it shows, and dropped folders it shows, whose files would
  // be merged into the folder there, replacing those of the same names.
  async function mayReplace(files, dest) {
    const listed = SftpUI.getActiveList();
    if (!listed || listed._currentPath !== dest) return true;
    const shown = SftpOps.shownNames();
    const clashingFiles = [], clashingFolders = [];
    files.forEach(function (f) {
      if (!f.uploadRelPath) {
        if (shown.has(f.name)) clashingFiles.push(f.name);
        return;
      }
      const top = String(f.uploadRelPath).split('/')[0];
      if (shown.has(top) && clashingFolders.indexOf(top) < 0) clashingFolders.push(top);
    });
    if (!clashingFiles.length && !clashingFolders.length) return true;
    const parts = [];
    if (clashingFiles.length) {
      parts.push('These files already exist in the folder and would be replaced:\n' + SftpUtils.nameList(clashingFiles));
    }
    if (clashingFolders.length) {
      parts.push('These folders already exist in the folder; files in them with the same names would be replaced:\n' +
        SftpUtils.nameList(clashingFolders));
    }
    return Modal.confirm(parts.join('\n\n') + '\n\nReplace them?', 'Replace Files');
  }

  async function upload(files, dest, emptyFolders) {
    const hostId = SftpUtils.getActiveSshId();
    files = files || [];
    // An empty folder goes through the passes as an item of its own (made, retried and
    // reported like a file), named by its path in the drop.
    const items = files.concat((emptyFolders || []).map(function (rel) {
      return { name: rel, uploadRelPath: rel, emptyFolder: true };
    }));
    if (!hostId || !items.length) return;
    const job = { hostId: hostId, dest: dest, cancelled: false };
    SftpTransfer.isCancelled = false;

    if (!(await mayReplace(files, dest))) return;

    const cancelBtn = el('progress-cancel-btn');
    cancelBtn.style.display = 'inline';
    cancelBtn.onclick = function () {
      job.cancelled = true;
      SftpTransfer.isCancelled = true;
      progress('Cancelling...', 'Please wait...', null, null);
      invoke('cancel_sftp_transfer', { hostId: hostId }).catch(function (e) { console.error('Cancel invoke failed:', e); });
    };
    panel(true);
    progress('Starting Upload...', null, 0, '#007acc');

    let failed = await runPass(job, items, 10, 'Uploading');
    if (!job.cancelled && failed.length) {
      console.log('[SFTP] Auto-retrying ' + failed.length + ' files...');
      await new Promise(function (r) { setTimeout(r, 500); });
      failed = await runPass(job, failed, 4, 'Auto-Retrying');
    }
    let shown = true;
    while (!job.cancelled && failed.length) {
      panel(false);
      const again = await Modal.confirm('Upload finished with ' + failed.length + ' errors.\n\nWould you like to retry the failed files?',
        'Upload Incomplete');
      if (!again) {
        shown = false;
        await Modal.alert('These files were not uploaded:\n' + failed.map(function (f) { return '**' + f.name + '**'; }).join('\n'),
          'Upload Incomplete');
        break;
      }
      panel(true);
      failed = await runPass(job, failed, 4, 'Retrying');
    }
    cancelBtn.onclick = null;
    if (shown) {
      if (job.cancelled) progress('Upload Cancelled', 'Stopped by user.', null, '#ff5555');
      else progress('Upload Complete', 'Success.', 100, '#50fa7b');
      cancelBtn.style.display = 'none';
      await new Promise(function (r) { setTimeout(r, 2500); });
      panel(false);
      progress(null, null, 0, '#007acc');
    }
    cancelBtn.style.display = 'none';
    SftpTransfer.isCancelled = false;
    if (window.refreshSftp) window.refreshSftp();
  }

  return {
    isCancelled: false,
    // Uploads queue behind one another, so each keeps its own progress and cancel.
    uploadFiles: function (files, dest, emptyFolders) {
      const run = chain.then(function () { return upload(files, dest, emptyFolders); });
      chain = run.catch(function () {});
      return run;
    }
  };
})();
window.uploadFiles = SftpTransfer.uploadFiles;
