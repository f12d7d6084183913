import { useEffect, useRef, useState } from 'react';
import { api } from './bridge';
import { Banner, Button, Icon, icons } from './Shared';
import { formatCountdown } from './format';
import { useCommand } from './useCommand';
import { usePairingOffer } from './usePairingOffer';

const COPIED_MS = 2000;

interface PairPhoneProps {
  folderLabel: string;
  backLabel: string;
  /** The back button and "Done"; a command it returns shows its failure on this screen. */
  onDone: () => Promise<unknown> | void;
}

export function PairPhone({ folderLabel, backLabel, onDone }: PairPhoneProps) {
  const { runWith, error, clearError } = useCommand();
  const { offer, remaining, expired, pairedName, refresh } = usePairingOffer(runWith);
  const [copied, setCopied] = useState(false);
  const copiedTimers = useRef(new Set<number>());

  useEffect(() => {
    const timers = copiedTimers.current;
    return () => {
      timers.forEach((timer) => window.clearTimeout(timer));
      timers.clear();
    };
  }, []);

  // A success leaves an earlier error shown.
  const copyLink = () => {
    const showCopied = () => {
      setCopied(true);
      const timer = window.setTimeout(() => {
        copiedTimers.current.delete(timer);
        setCopied(false);
      }, COPIED_MS);
      copiedTimers.current.add(timer);
    };
    void runWith(api.copyPairingLink(), showCopied, { keepError: true });
  };

  const done = () => {
    const finishing = onDone();
    if (finishing) void runWith(finishing, () => {});
  };
  const errorBanner = error && <Banner kind="error" text={error} onClose={clearError} />;

  const paired = pairedName !== null;
  const doneButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (paired) doneButton.current?.focus();
  }, [paired]);

  if (paired) {
    return (
      <div className="stack fill-height gap-24 fade-in">
        <div className="stack gap-16 paired">
          <div className="status status-ready">
            <div className="status-icon status-icon-large">
              <Icon icon={icons.circleCheck} size={32} />
            </div>
          </div>
          <h1 className="display" aria-live="polite">
            Paired with {pairedName}
          </h1>
          <p className="body">New scans are saved to {folderLabel}.</p>
        </div>
        {errorBanner}
        <div className="footer">
          <Button ref={doneButton} variant="primary" label="Done" onClick={done} />
        </div>
      </div>
    );
  }

  const qr = offer?.qr ?? null;
  const size = qr ? qr.size : 0;
  let caption: string;
  if (!offer) caption = 'Preparing a code…';
  else if (expired) caption = 'Getting a new code…';
  else caption = `Expires in ${formatCountdown(remaining)}`;

  return (
    <div className="stack fill-height gap-24 fade-in">
      <div className="stack gap-8">
        <Button
          variant="quiet"
          icon={icons.chevronLeft}
          label={backLabel}
          onClick={done}
          className="back-button"
        />
        <h1 className="display">Pair a phone</h1>
        <p className="body">Scan this code with Ruskel on your phone.</p>
      </div>
      {errorBanner}
      <div
        className={expired ? 'qr-frame expired' : 'qr-frame'}
        role="img"
        aria-label="Pairing code. Scan it with Ruskel on your phone."
      >
        {qr && (
          <svg
            aria-hidden="true"
            viewBox={`-2 -2 ${size + 4} ${size + 4}`}
            shapeRendering="crispEdges"
          >
            <rect x={-2} y={-2} width={size + 4} height={size + 4} fill="#ffffff" />
            <path d={qr.path} fill="#1b2430" />
          </svg>
        )}
      </div>
      <p className="caption text-center" aria-live="polite">
        {caption}
      </p>
      <div className="row-wrap justify-center">
        <Button icon={icons.refreshCw} label="Refresh" onClick={refresh} />
        <Button
          icon={copied ? icons.check : icons.copy}
          label={copied ? 'Link copied' : 'Copy pairing link'}
          disabled={!offer}
          onClick={copyLink}
        />
      </div>
      <p className="caption text-center">Keep your phone on the same Wi-Fi as this computer.</p>
    </div>
  );
}
