// Another device on the journey's own LAN: a kalvoro-node in a network namespace of its own, joined to
// the shard's namespace by a cable (a veth pair) laid inside it, so no datagram leaves the journey.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import path from 'node:path';

import { repoRoot } from './webdriver.mjs';
import { headlessHost } from './app.mjs';

// Addresses on the journey's own cable: they exist only inside the shard's namespace and the
// other device's.
export const HERE = '10.231.0.1';
export const THERE = '10.231.0.2';
const CABLE = 'kvsync0';

const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe', encoding: 'utf8' });

// Why the cable cannot be laid here, or null. A namespace with loopback alone is the journey's own
// (scripts/test runs each shard in one); any other link means the machine's network.
export function noPrivateNetwork() {
  if (process.getuid?.() !== 0) return 'the journey lays its LAN cable as root in a network namespace of its own';
  let links;
  try {
    links = ip('-o', 'link', 'show').split('\n').filter(Boolean).map((line) => line.split(':')[1].trim().replace(/@.*$/, ''));
  } catch (e) {
    return `cannot list the network links: ${e.message}`;
  }
  const others = links.filter((name) => name !== 'lo');
  return others.length === 0 ? null : `not in a network namespace of its own (links ${others.join(', ')}): no LAN traffic on the machine's network`;
}

// The cable: one end here with HERE and a default route (the limited broadcast needs one), the other
// in a new namespace with THERE. Throws with the failing command's text.
export function layCable(namespace) {
  ip('netns', 'add', namespace);
  ip('link', 'add', CABLE, 'type', 'veth', 'peer', 'name', `${CABLE}b`);
  ip('link', 'set', `${CABLE}b`, 'netns', namespace);
  ip('addr', 'add', `${HERE}/24`, 'dev', CABLE);
  ip('link', 'set', CABLE, 'up');
  ip('route', 'add', 'default', 'dev', CABLE);
  ip('-n', namespace, 'link', 'set', 'lo', 'up');
  ip('-n', namespace, 'addr', 'add', `${THERE}/24`, 'dev', `${CABLE}b`);
  ip('-n', namespace, 'link', 'set', `${CABLE}b`, 'up');
  ip('-n', namespace, 'route', 'add', 'default', 'dev', `${CABLE}b`);
}

// The cable laid, or why it could not be (what is left of it removed): the journey's reason to skip.
export function cableOrReason(namespace) {
  try {
    layCable(namespace);
    return null;
  } catch (e) {
    removeCable(namespace);
    return `the LAN cable could not be laid: ${e.stderr || e.message}`;
  }
}

export function removeCable(namespace) {
  for (const args of [['link', 'del', CABLE], ['netns', 'del', namespace]]) {
    try {
      ip(...args);
    } catch {
      // never made
    }
  }
}

// The other device: kalvoro-node in `namespace` with a session bus, keyring, folders and machine id
// of its own (the machine id is bound over the system's for that process only).
export function otherDevice(namespace, root, env) {
  for (const sub of ['home', 'data', 'state', 'config', 'cache', 'tmp']) mkdirSync(path.join(root, sub), { recursive: true });
  const machineId = path.join(root, 'machine-id');
  const id = `${randomBytes(16).toString('hex')}\n`;
  writeFileSync(machineId, id);
  const script = [
    'for f in /etc/machine-id /var/lib/dbus/machine-id; do if [ -e "$f" ]; then mount --bind "$0" "$f" || exit 97; fi; done',
    'export HOME="$DEVICE_ROOT/home" XDG_DATA_HOME="$DEVICE_ROOT/data" XDG_STATE_HOME="$DEVICE_ROOT/state"',
    'export XDG_CONFIG_HOME="$DEVICE_ROOT/config" XDG_CACHE_HOME="$DEVICE_ROOT/cache" TMPDIR="$DEVICE_ROOT/tmp"',
    'exec "$@"',
  ].join('; ');
  const host = headlessHost({ ...env, DEVICE_ROOT: root }, {
    launch: ['ip', 'netns', 'exec', namespace, 'dbus-run-session', '--', 'bash', path.join(repoRoot, 'tests/support/with-keyring.sh'),
      'sh', '-c', script, machineId],
  });
  // The id the program stamps its rows and sign-ins with: MD5 of the machine id file.
  return { ...host, fingerprint: createHash('md5').update(id).digest('hex') };
}
