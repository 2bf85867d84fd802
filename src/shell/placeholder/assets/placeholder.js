// Shown until the real interface is built: proves the window, the asset scheme and the bridge work.
const status = document.getElementById('status');
const bridge = window.__KALVORO__;
if (!bridge) {
  status.textContent = 'The desktop bridge is not available.';
} else {
  bridge
    .invoke('plugin:app|version')
    .then((version) => {
      status.textContent = `Kalvoro ${version} is running.`;
      document.body.dataset.ready = 'true';
    })
    .catch((err) => {
      status.textContent = `The desktop bridge failed: ${err}`;
    });
}
