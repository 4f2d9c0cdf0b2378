// The browser's Local Network Access permission, which Chromium (since version 142) asks for
// before a page on a public site may reach a program on this computer such as the agent.
// A page on this computer itself (the demo's 127.0.0.1 and localhost, or the agent's own
// address) needs no permission.

// The permission's names: Chromium's current one for this computer's own programs first,
// then the earlier name of the whole feature.
export const PERMISSION_NAMES = ['loopback-network', 'local-network-access'];

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

// An address of this computer's own: a request there goes to the loopback address space.
export function isLoopbackHost(hostname) {
  return LOOPBACK_HOSTS.has(hostname) || /^127\.\d+\.\d+\.\d+$/.test(hostname) || hostname.endsWith('.localhost');
}

// Whether the page itself was loaded from this computer, the way the demo and the agent
// serve it. Other loopback addresses are left out: a browser may be told to treat one as a
// public site.
export function pageOnThisComputer(hostname) {
  return LOOPBACK_HOSTS.has(hostname);
}

// The options of every request to the agent: no caching, and, for an agent on this computer,
// the address space the request is meant for, so that Chromium asks for the permission
// instead of refusing.
export function agentRequestOptions(base) {
  let host = '';
  try {
    host = new URL(base).hostname;
  } catch {
    // A relative base: the page's own origin.
  }
  return isLoopbackHost(host) ? { cache: 'no-store', targetAddressSpace: 'loopback' } : { cache: 'no-store' };
}

// The permission's state: { state: 'granted' | 'denied' | 'prompt' | 'unknown', status }, where
// status is the PermissionStatus to watch for changes (null when the browser knows neither
// name, or has no permissions interface).
export async function readAccess(permissions = globalThis.navigator?.permissions) {
  if (!permissions || typeof permissions.query !== 'function') return { state: 'unknown', status: null };
  for (const name of PERMISSION_NAMES) {
    try {
      const status = await permissions.query({ name });
      if (['granted', 'denied', 'prompt'].includes(status?.state)) return { state: status.state, status };
    } catch {
      // A name this browser does not know: try the next.
    }
  }
  return { state: 'unknown', status: null };
}

// Whether the page must wait for the user's Start before it calls the agent: only while the
// browser would still ask, and only when the page is not on this computer itself.
export function needsGesture(state, pageHostname) {
  return state === 'prompt' && !pageOnThisComputer(pageHostname);
}

// Whether a failed request to the agent was the browser's refusal rather than an absent agent.
export function isRefused(state, pageHostname) {
  return state === 'denied' && !pageOnThisComputer(pageHostname);
}

export const REFUSED_SENTENCE =
  'This browser does not let this page reach the agent: access to apps and services on this device ("Local network access") was refused for this site.';

export const HOW_TO_ALLOW =
  'To allow it: click the lock icon (or the site settings icon) left of the address, open "Site settings", set "Local network access" to "Allow", then reload this page.';
