import { useCallback, useState } from 'react';
import { errorText } from './bridge';
import type { Snapshot } from './types';

/** Starts a command whose result is a snapshot or null; the hook that made it applies it. */
export type RunCommand = (command: Promise<Snapshot | null>) => void;

/**
 * Starts a command and applies its result with `apply`; settles once the result is applied or
 * the failure shown. `keepError` leaves an earlier error shown after a success.
 */
export type RunCommandWith = <T>(
  command: Promise<T>,
  apply: (result: T) => void,
  options?: { keepError?: boolean },
) => Promise<void>;

/**
 * The page's one error path, "run a command, apply its result or show its failure": a result is
 * applied (by `run`: a snapshot replaces the current one, null, as from show_folder, changes
 * nothing) and clears the error; a rejection becomes the error text and changes nothing else.
 */
export function useCommand(onSnapshot?: (snapshot: Snapshot) => void) {
  const [error, setError] = useState<string | null>(null);
  const runWith: RunCommandWith = useCallback(
    (command, apply, options) =>
      command.then(
        (result) => {
          apply(result);
          if (!options?.keepError) setError(null);
        },
        (rejection: unknown) => setError(errorText(rejection)),
      ),
    [],
  );
  const run: RunCommand = useCallback(
    (command) => {
      void runWith(command, (result) => {
        if (result) onSnapshot?.(result);
      });
    },
    [runWith, onSnapshot],
  );
  const clearError = useCallback(() => setError(null), []);
  return { run, runWith, error, clearError };
}
