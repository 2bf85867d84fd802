// Addresses in front-end traces may carry tokens or codes in their query or fragment.

const KEPT_KEYS = new Set(['error', 'error_description', 'app', 'provider', 'status', 'v', 'version']);
const ADDRESS = /[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s"'\\]*/g;

function redactQuery(query: string): string {
  return query
    .split('&')
    .map((pair) => {
      const eq = pair.indexOf('=');
      if (eq < 0) return pair;
      const key = pair.slice(0, eq);
      if (KEPT_KEYS.has(key.toLowerCase())) return pair;
      return `${key}=<redacted:${pair.length - eq - 1}>`;
    })
    .join('&');
}

/** Query values (except a few harmless keys) and fragments become "<redacted:N>". */
export function redactAddress(address: string): string {
  let rest = address;
  let fragment = '';
  const hash = rest.indexOf('#');
  if (hash >= 0) {
    fragment = `#<redacted:${rest.length - hash - 1}>`;
    rest = rest.slice(0, hash);
  }
  const q = rest.indexOf('?');
  if (q >= 0) rest = rest.slice(0, q + 1) + redactQuery(rest.slice(q + 1));
  return rest + fragment;
}

/** Redacts every address inside a text. */
export function redactAddresses(text: string): string {
  return text.replace(ADDRESS, (a) => redactAddress(a));
}

/**
 * A sign-in result described without its values: key names, types and lengths only, so tokens
 * never reach a trace.
 */
export function describeShape(value: unknown): unknown {
  if (value === null) return 'null';
  if (Array.isArray(value)) return `array(${value.length})`;
  switch (typeof value) {
    case 'string':
      return `string(${value.length})`;
    case 'object': {
      const out: Record<string, unknown> = {};
      for (const [k, v] of Object.entries(value as Record<string, unknown>)) out[k] = describeShape(v);
      return out;
    }
    default:
      return typeof value;
  }
}
