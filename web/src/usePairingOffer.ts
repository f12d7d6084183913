import { useCallback, useEffect, useRef, useState } from 'react';
import { api, onCoreEvent } from './bridge';
import type { PairingOffer } from './types';
import type { RunCommandWith } from './useCommand';

const CLOCK_TICK_MS = 500;

/**
 * The pairing screen's offer and who paired with it. The offer is asked for when the screen
 * opens, after each "pairingRotated" event, when it has expired and no phone has paired yet, and
 * on `refresh`. Requests run through the screen's `runWith` (useCommand), which shows a failure
 * and clears it on success.
 */
export function usePairingOffer(runWith: RunCommandWith) {
  const [offer, setOffer] = useState<PairingOffer | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [pairedName, setPairedName] = useState<string | null>(null);
  const requestInFlight = useRef(false);

  // One offer request at a time: a call while one is pending is dropped, not queued.
  const requestOffer = useCallback(
    (refresh: boolean) => {
      if (requestInFlight.current) return;
      requestInFlight.current = true;
      void runWith(api.pairing(refresh), setOffer).finally(() => {
        requestInFlight.current = false;
      });
    },
    [runWith],
  );

  useEffect(() => {
    requestOffer(false);
    const stopEvents = onCoreEvent((event) => {
      if (event.type === 'phonePaired') setPairedName(event.phoneName);
      else if (event.type === 'pairingRotated') requestOffer(false);
    });
    const clock = window.setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => {
      stopEvents();
      window.clearInterval(clock);
    };
  }, [requestOffer]);

  const remaining = offer ? offer.expiresAtMs - now : 0;
  const expired = remaining <= 0;

  useEffect(() => {
    if (offer && expired && pairedName === null) requestOffer(false);
  }, [offer, remaining, expired, pairedName, requestOffer]);

  const refresh = useCallback(() => requestOffer(true), [requestOffer]);
  return { offer, remaining, expired, pairedName, refresh };
}
