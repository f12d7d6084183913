import { useEffect, useState, type FormEvent } from 'react';
import { api } from './bridge';
import { Banner, Button, Icon, IconButton, icons, Section, Switch, Wordmark } from './components';
import { ConfirmDialog } from './ConfirmDialog';
import { formatLastSeen, formatSize, formatWhen, revealLabel } from './format';
import { StatusLine, TransferCard } from './status';
import type { Notice, PhoneView, ProgressMap, Snapshot } from './types';
import { useCommand } from './useCommand';

const REDRAW_INTERVAL_MS = 30_000;
const RECENT_SHOWN = 12;
const NAME_MAX_LENGTH = 63;

interface HomeProps {
  snapshot: Snapshot;
  onSnapshot: (snapshot: Snapshot) => void;
  onPair: () => void;
  notice: Notice | null;
  onDismissNotice: () => void;
  progress: ProgressMap;
}

export function Home({ snapshot, onSnapshot, onPair, notice, onDismissNotice, progress }: HomeProps) {
  const { run, error: actionError, clearError: clearActionError } = useCommand(onSnapshot);
  const rename = useCommand(onSnapshot);
  const [removing, setRemoving] = useState<PhoneView | null>(null);
  const [editedName, setEditedName] = useState(snapshot.displayName);
  const [shownName, setShownName] = useState(snapshot.displayName);
  const nameError = rename.error;
  const [, setRedraws] = useState(0);

  // A new name from the native side replaces whatever the user was typing.
  if (snapshot.displayName !== shownName) {
    setShownName(snapshot.displayName);
    setEditedName(snapshot.displayName);
  }

  useEffect(() => {
    // Keeps the time captions current between snapshots.
    const interval = window.setInterval(() => setRedraws((n) => n + 1), REDRAW_INTERVAL_MS);
    return () => window.clearInterval(interval);
  }, []);

  const saveName = (event: FormEvent) => {
    event.preventDefault();
    rename.run(api.setDisplayName(editedName));
  };

  const reveal = revealLabel(snapshot.platform);
  const unavailable = snapshot.status === 'folder_unavailable';

  return (
    <div className="stack" style={{ gap: 32 }}>
      <header className="header">
        <span style={{ color: 'var(--text)' }}>
          <Wordmark height={42} />
        </span>
      </header>

      <div className="stack gap-16">
        <StatusLine snapshot={snapshot} />
        {notice && <Banner kind={notice.kind} text={notice.text} onClose={onDismissNotice} />}
        {actionError && <Banner kind="error" text={actionError} onClose={clearActionError} />}
        {[...progress].map(([transferId, entry]) => (
          <TransferCard key={transferId} entry={entry} />
        ))}
      </div>

      <div className="stack gap-8">
        <span className="label" id="dest-label">
          Destination folder
        </span>
        <div className="path-box" aria-labelledby="dest-label">
          <Icon icon={icons.folder} />
          <span className="body grow break selectable" title={snapshot.folder}>
            {snapshot.folderLabel}
          </span>
        </div>
        <div className="row-wrap">
          <Button small label="Change" onClick={() => run(api.chooseFolder())} />
          {unavailable && snapshot.folderState === 'missing' ? (
            <Button small label="Create folder again" onClick={() => run(api.createFolder())} />
          ) : (
            <Button
              small
              icon={icons.folderOpen}
              label={reveal}
              disabled={unavailable}
              onClick={() => run(api.showFolder())}
            />
          )}
        </div>
      </div>

      <Button variant="primary" icon={icons.qrCode} label="Pair a phone" onClick={onPair} />

      <Section title="Paired phones">
        {snapshot.phones.length === 0 ? (
          <p className="body empty" style={{ color: 'var(--text-secondary)' }}>
            No phones yet. Pair a phone to start receiving scans.
          </p>
        ) : (
          <ul className="list">
            {snapshot.phones.map((phone) => (
              <li className="list-item" key={phone.phoneId}>
                <div className="lead">
                  <Icon icon={icons.smartphone} />
                </div>
                <div className="grow stack">
                  <span className="body strong ellipsis" title={phone.phoneName}>
                    {phone.phoneName}
                  </span>
                  <span className="caption">{formatLastSeen(phone.lastSeenAtMs)}</span>
                </div>
                <Button
                  variant="quiet"
                  small
                  label="Remove"
                  aria-label={`Remove ${phone.phoneName}`}
                  onClick={() => setRemoving(phone)}
                />
              </li>
            ))}
          </ul>
        )}
      </Section>

      <Section title="Recent files">
        {snapshot.recent.length === 0 ? (
          <p className="body empty" style={{ color: 'var(--text-secondary)' }}>
            Nothing received yet. Scans you send from your phone appear here.
          </p>
        ) : (
          <ul className="list">
            {snapshot.recent.slice(0, RECENT_SHOWN).map((file) => (
              <li className="list-item" key={file.transferId}>
                <div className="lead">
                  <Icon icon={icons.fileText} />
                </div>
                <div className="grow stack">
                  <span className="body strong ellipsis" title={file.name}>
                    {file.name}
                  </span>
                  <span className="caption">
                    {formatWhen(file.savedAtMs)} · {file.exists ? formatSize(file.size) : 'Moved or deleted'}
                  </span>
                </div>
                <IconButton
                  icon={icons.folderOpen}
                  label={`${reveal}: ${file.name}`}
                  disabled={!file.exists}
                  onClick={() => run(api.revealFile(file.transferId))}
                />
              </li>
            ))}
          </ul>
        )}
      </Section>

      <Section title="Settings">
        <div className="stack">
          <Switch
            label="Open at login"
            on={snapshot.openAtLogin}
            onChange={(enabled) => run(api.setOpenAtLogin(enabled))}
          />
          <Switch
            label="Pause receiving"
            description="Scans wait on your phone until you turn this off."
            on={snapshot.paused}
            onChange={(paused) => run(api.setPaused(paused))}
          />
          <form className="field" onSubmit={saveName}>
            <label className="body strong" htmlFor="computer-name">
              Computer name
            </label>
            <span className="caption" id="computer-name-help">
              Your phone shows this name.
            </span>
            <div className="row">
              <input
                id="computer-name"
                className="input grow"
                value={editedName}
                maxLength={NAME_MAX_LENGTH}
                onChange={(event) => setEditedName(event.target.value)}
                aria-describedby={nameError ? 'computer-name-error' : 'computer-name-help'}
                aria-invalid={nameError ? true : undefined}
              />
              {editedName.trim() !== snapshot.displayName && <Button type="submit" small label="Save" />}
            </div>
            {nameError && (
              <span className="caption field-error" id="computer-name-error">
                {nameError}
              </span>
            )}
          </form>
        </div>
      </Section>

      <p className="caption">Ruskel {snapshot.version}</p>

      {removing && (
        <ConfirmDialog
          title={`Remove ${removing.phoneName}?`}
          body="It stops sending scans to this computer. You can pair it again at any time."
          confirmLabel="Remove"
          onConfirm={() => {
            const { phoneId } = removing;
            setRemoving(null);
            run(api.removePhone(phoneId));
          }}
          onCancel={() => setRemoving(null)}
        />
      )}
    </div>
  );
}
