// What the companion is doing now: the status line and the cards of transfers in progress.
import { Icon, icons } from './Shared';
import type { ProgressEntry, Snapshot } from './types';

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

export function TransferCard({ entry }: { entry: ProgressEntry }) {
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
