// One reactive record for the whole window: every screen reads it and the
// root re-renders when it changes.

import { useEffect, useReducer } from 'preact/hooks';

export function createStore(initial) {
  let state = initial;
  const subscribers = new Set();
  return {
    get: () => state,
    set(patch) {
      const change = typeof patch === 'function' ? patch(state) : patch;
      if (!change) return;
      state = { ...state, ...change };
      for (const fn of [...subscribers]) fn(state);
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

export function useStore(store) {
  const [, rerender] = useReducer((n) => n + 1, 0);
  useEffect(() => {
    const seen = store.get();
    const stop = store.subscribe(() => rerender(null));
    // A change between the first render and this subscription is not lost.
    if (store.get() !== seen) rerender(null);
    return stop;
  }, [store]);
  return store.get();
}
