// A small store: one value, replaced (never mutated) on change, with subscribers. Components read it with
// useStore, which rests on useSyncExternalStore so an update that lands before a component subscribes is
// never lost.
import { useSyncExternalStore } from 'preact/compat';

export interface Store<T> {
  get(): T;
  set(next: T | ((prev: T) => T)): void;
  update(patch: Partial<T>): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      const v = typeof next === 'function' ? (next as (prev: T) => T)(value) : next;
      if (v === value) return;
      value = v;
      for (const l of [...listeners]) l();
    },
    update(patch) {
      this.set({ ...value, ...patch });
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStore<T extends object>(store: Store<T>): T;
export function useStore<T extends object, S>(store: Store<T>, select: (v: T) => S): S;
export function useStore<T extends object, S>(store: Store<T>, select?: (v: T) => S): T | S {
  const get = () => (select ? select(store.get()) : store.get());
  return useSyncExternalStore(store.subscribe, get);
}
