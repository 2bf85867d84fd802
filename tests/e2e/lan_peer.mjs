// Other devices on the journey's own LAN: each a kalvoro-node in a network namespace of its own, all
// joined to the shard's namespace by cables (veth pairs) on a bridge laid inside it, so no datagram
// leaves the journey.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import path from 'node:path';

import { repoRoot } from './webdriver.mjs';
import { headlessHost } from './app.mjs';

// Addresses on the journey's own LAN: they exist only inside the shard's namespace and the other
// devices'. THERE is the first other device's; the next ones follow it.
export const HERE = '10.231.0.1';
export const THERE = '10.231.0.2';
const thereOf = (i) => `10.231.0.${2 + i}`;
const BRIDGE = 'kvsync0';
const cableOf = (i) => `kvsync${i + 1}`;

const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe', encoding: 'utf8' });
const listOf = (namespaces) => (Array.isArray(namespaces) ? namespaces : [namespaces]);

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

// The LAN: a bridge here with HERE and a default route (the limited broadcast needs one), and for
// each namespace (one, or a list) a new namespace whose cable's far end has the next address. Throws
// with the failing command's text.
export function layCable(namespaces) {
  ip('link', 'add', BRIDGE, 'type', 'bridge');
  ip('addr', 'add', `${HERE}/24`, 'dev', BRIDGE);
  ip('link', 'set', BRIDGE, 'up');
  ip('route', 'add', 'default', 'dev', BRIDGE);
  listOf(namespaces).forEach((namespace, i) => {
    const cable = cableOf(i);
    ip('netns', 'add', namespace);
    ip('link', 'add', cable, 'type', 'veth', 'peer', 'name', `${cable}b`);
    ip('link', 'set', `${cable}b`, 'netns', namespace);
    ip('link', 'set', cable, 'master', BRIDGE);
    ip('link', 'set', cable, 'up');
    ip('-n', namespace, 'link', 'set', 'lo', 'up');
    ip('-n', namespace, 'addr', 'add', `${thereOf(i)}/24`, 'dev', `${cable}b`);
    ip('-n', namespace, 'link', 'set', `${cable}b`, 'up');
    ip('-n', namespace, 'route', 'add', 'default', 'dev', `${cable}b`);
  });
}

// The LAN laid, or why it could not be (what is left of it removed): the journey's reason to skip.
export function cableOrReason(namespaces) {
  try {
    layCable(namespaces);
    return null;
  } catch (e) {
    removeCable(namespaces);
    return `the LAN cable could not be laid: ${e.stderr || e.message}`;
  }
}

export function removeCable(namespaces) {
  const steps = [['link', 'del', BRIDGE]];
  listOf(namespaces).forEach((namespace, i) => steps.push(['link', 'del', cableOf(i)], ['netns', 'del', namespace]));
  for (const args of steps) {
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
