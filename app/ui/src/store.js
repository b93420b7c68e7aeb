// One reactive record for the whole window: every screen reads it and the
// root re-renders when it changes.

import { useEffect, useReducer, useRef } from 'preact/hooks';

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
  const rendered = useRef(null);
  const state = store.get();
  rendered.current = state;
  useEffect(() => {
    const stop = store.subscribe(() => rerender(null));
    // Effects run after paint: a change made before this subscription is not lost.
    if (store.get() !== rendered.current) rerender(null);
    return stop;
  }, [store]);
  return state;
}
