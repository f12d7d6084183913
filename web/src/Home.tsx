import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { api, errorText } from './bridge';
import { Banner, Button, Icon, IconButton, icons, Wordmark } from './components';
import { formatLastSeen, formatSize, formatWhen, revealLabel } from './format';
import type { Notice, PhoneView, ProgressEntry, ProgressMap, Snapshot } from './types';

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
  const [actionError, setActionError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<PhoneView | null>(null);
  const [editedName, setEditedName] = useState(snapshot.displayName);
  const [shownName, setShownName] = useState(snapshot.displayName);
  const [nameError, setNameError] = useState<string | null>(null);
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

  const run = (command: Promise<Snapshot | null>) => {
    command.then(
      (result) => {
        if (result) onSnapshot(result);
        setActionError(null);
      },
      (rejection: unknown) => setActionError(errorText(rejection)),
    );
  };

  const saveName = (event: FormEvent) => {
    event.preventDefault();
    api.setDisplayName(editedName).then(
      (result) => {
        onSnapshot(result);
        setNameError(null);
      },
      (rejection: unknown) => setNameError(errorText(rejection)),
    );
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
        {actionError && <Banner kind="error" text={actionError} onClose={() => setActionError(null)} />}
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

const STATUS_LEAD = 'Phones wait until you choose a folder.';

export function StatusLine({ snapshot }: { snapshot: Snapshot }) {
  const { status, folderState, folderLabel } = snapshot;
  let boxClass: string;
  let icon;
  let bold: string;
  let rest: string;
  if (status === 'folder_unavailable') {
    boxClass = 'status-error';
    icon = icons.folderX;
    if (folderState === 'missing') {
      bold = 'Folder missing.';
      rest = `${folderLabel} was moved or deleted. ${STATUS_LEAD}`;
    } else if (folderState === 'read_only') {
      bold = 'Folder unavailable.';
      rest = `Ruskel can't save files in ${folderLabel}. ${STATUS_LEAD}`;
    } else if (folderState === 'not_a_folder') {
      bold = 'Folder unavailable.';
      rest = `${folderLabel} is not a folder. ${STATUS_LEAD}`;
    } else {
      bold = 'Folder unavailable.';
      rest = `${folderLabel} was moved or deleted. ${STATUS_LEAD}`;
    }
  } else if (status === 'paused') {
    boxClass = 'status-paused';
    icon = icons.circlePause;
    bold = 'Paused.';
    rest = 'New scans wait on your phone until you resume.';
  } else {
    boxClass = 'status-ready';
    icon = icons.circleCheck;
    bold = 'Ready.';
    rest = `New scans are saved to ${folderLabel}.`;
  }
  return (
    <div className={`status ${boxClass}`} role="status">
      <div className="status-icon">
        <Icon icon={icon} size={18} />
      </div>
      <p className="body">
        <span className="strong">{bold}</span> {rest}
      </p>
    </div>
  );
}

function TransferCard({ entry }: { entry: ProgressEntry }) {
  const percent = entry.total === 0 ? 0 : (entry.received / entry.total) * 100;
  return (
    <div className="card stack gap-8" aria-live="polite">
      <p className="body">
        Receiving <span className="strong break">{entry.filename}</span> from {entry.phoneName}
      </p>
      <div
        className="progress"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={entry.total}
        aria-valuenow={entry.received}
        aria-label={`Receiving ${entry.filename}`}
      >
        <div style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  const headingId = useId();
  return (
    <section className="stack gap-12" aria-labelledby={headingId}>
      <div className="row">
        <h2 className="section-title grow" id={headingId}>
          {title}
        </h2>
      </div>
      {children}
    </section>
  );
}

interface SwitchProps {
  label: string;
  description?: string;
  on: boolean;
  onChange: (on: boolean) => void;
}

export function Switch({ label, description, on, onChange }: SwitchProps) {
  const labelId = useId();
  const descriptionId = useId();
  return (
    <div className="setting">
      <div className="grow stack gap-4">
        <span className="body strong" id={labelId}>
          {label}
        </span>
        {description && (
          <span className="caption" id={descriptionId}>
            {description}
          </span>
        )}
      </div>
      <button
        type="button"
        role="switch"
        className="switch"
        aria-checked={on}
        aria-labelledby={labelId}
        aria-describedby={description ? descriptionId : undefined}
        onClick={() => onChange(!on)}
      />
    </div>
  );
}

interface ConfirmDialogProps {
  title: string;
  body: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, body, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  const titleId = useId();
  const bodyId = useId();
  const cancelButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    cancelButton.current?.focus();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);

  return (
    <div
      className="scrim"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId} aria-describedby={bodyId}>
        <h2 className="section-title" id={titleId}>
          {title}
        </h2>
        <p className="body" id={bodyId}>
          {body}
        </p>
        <div className="actions">
          <button ref={cancelButton} type="button" className="btn btn-secondary" onClick={onCancel}>
            Cancel
          </button>
          <Button variant="ink" label={confirmLabel} onClick={onConfirm} />
        </div>
      </div>
    </div>
  );
}
