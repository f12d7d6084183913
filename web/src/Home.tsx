import { useEffect, useState } from 'react';
import { api } from './bridge';
import { Banner, Button, FolderBox, icons, Wordmark } from './Shared';
import { ConfirmDialog } from './ConfirmDialog';
import { revealLabel } from './format';
import { PairedPhones } from './PairedPhones';
import { RecentFiles } from './RecentFiles';
import { Settings } from './Settings';
import { StatusLine, TransferCard } from './Status';
import type { Notice, PhoneView, ProgressMap, Snapshot } from './types';
import { useCommand, type RunCommand } from './useCommand';

const REDRAW_INTERVAL_MS = 30_000;

interface HomeProps {
  snapshot: Snapshot;
  onSnapshot: (snapshot: Snapshot) => void;
  onPair: () => void;
  notice: Notice | null;
  onDismissNotice: () => void;
  progress: ProgressMap;
}

export function Home({
  snapshot,
  onSnapshot,
  onPair,
  notice,
  onDismissNotice,
  progress,
}: HomeProps) {
  const { run, error: actionError, clearError: clearActionError } = useCommand(onSnapshot);
  const [removing, setRemoving] = useState<{ phone: PhoneView; opener: HTMLElement } | null>(null);
  const [, setRedraws] = useState(0);

  useEffect(() => {
    // Keeps the time captions current between snapshots.
    const interval = window.setInterval(() => setRedraws((n) => n + 1), REDRAW_INTERVAL_MS);
    return () => window.clearInterval(interval);
  }, []);

  const reveal = revealLabel(snapshot.platform);

  return (
    <div className="stack gap-32">
      <header className="header">
        <span className="wordmark">
          <Wordmark height={42} />
        </span>
      </header>

      <div className="stack gap-16">
        <StatusLine snapshot={snapshot} />
        {notice && <Banner kind={notice.kind} text={notice.text} onClose={onDismissNotice} />}
        {actionError && (
          <Banner kind="error" text={actionError} onClose={clearActionError} floating />
        )}
        {[...progress].map(([transferId, entry]) => (
          <TransferCard key={transferId} entry={entry} />
        ))}
      </div>

      <DestinationFolder snapshot={snapshot} revealLabel={reveal} run={run} />

      <Button variant="primary" icon={icons.qrCode} label="Pair a phone" onClick={onPair} />

      <PairedPhones
        phones={snapshot.phones}
        onRemove={(phone, opener) => setRemoving({ phone, opener })}
      />
      <RecentFiles recent={snapshot.recent} revealLabel={reveal} run={run} />
      <Settings snapshot={snapshot} onSnapshot={onSnapshot} run={run} />

      <p className="caption">Ruskel {snapshot.version}</p>

      {removing && (
        <ConfirmDialog
          title={`Remove ${removing.phone.phoneName}?`}
          body="It stops sending scans to this computer. You can pair it again at any time."
          confirmLabel="Remove"
          opener={removing.opener}
          onConfirm={() => {
            const { phoneId } = removing.phone;
            setRemoving(null);
            run(api.removePhone(phoneId));
          }}
          onCancel={() => setRemoving(null)}
        />
      )}
    </div>
  );
}

interface DestinationFolderProps {
  snapshot: Snapshot;
  revealLabel: string;
  run: RunCommand;
}

function DestinationFolder({ snapshot, revealLabel, run }: DestinationFolderProps) {
  const unavailable = snapshot.status === 'folder_unavailable';
  return (
    <FolderBox
      labelId="dest-label"
      label="Destination folder"
      folder={snapshot.folder}
      folderLabel={snapshot.folderLabel}
    >
      <div className="row-wrap">
        <Button small label="Change" onClick={() => run(api.chooseFolder())} />
        {unavailable && snapshot.folderState === 'missing' ? (
          <Button small label="Create folder again" onClick={() => run(api.createFolder())} />
        ) : (
          <Button
            small
            icon={icons.folderOpen}
            label={revealLabel}
            disabled={unavailable}
            onClick={() => run(api.showFolder())}
          />
        )}
      </div>
    </FolderBox>
  );
}
