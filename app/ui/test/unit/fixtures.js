// A record as the program sends it, with every key present.
export function view(overrides = {}) {
  return {
    id: 1, dir: 'in', name: 'Réception 0a1b2c3d', count: 0, total: 0, done: 0,
    rate: 0, avgRate: 0, maxRate: 0, etaSecs: null, state: 'waiting', conn: null, rttMs: null,
    peer: 'Connexion…', ticket: null, hash: null, dest: null, openPath: null, files: [],
    receivers: [], error: null, note: null, startedMs: 1765800000000, elapsedMs: null,
    ...overrides,
  };
}
