import { useCallback, useState } from 'react';
import { errorText } from './bridge';
import type { Snapshot } from './types';

/** Starts a command; what it answers is applied by the hook that made it. */
export type RunCommand = (command: Promise<Snapshot | null>) => void;

/**
 * One place for "run a command, apply its snapshot or show its failure": a snapshot result
 * replaces the current one (null, as from show_folder, changes nothing) and clears the error; a
 * rejection becomes the error text and changes nothing else.
 */
export function useCommand(onSnapshot: (snapshot: Snapshot) => void) {
  const [error, setError] = useState<string | null>(null);
  const run: RunCommand = useCallback(
    (command) => {
      command.then(
        (result) => {
          if (result) onSnapshot(result);
          setError(null);
        },
        (rejection: unknown) => setError(errorText(rejection)),
      );
    },
    [onSnapshot],
  );
  const clearError = useCallback(() => setError(null), []);
  return { run, error, clearError };
}
