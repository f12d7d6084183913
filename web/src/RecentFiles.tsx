import { api } from './bridge';
import { Icon, IconButton, icons, Section } from './Shared';
import { formatSize, formatWhen } from './format';
import type { RecentView } from './types';
import type { RunCommand } from './useCommand';

const RECENT_SHOWN = 12;

interface RecentFilesProps {
  recent: RecentView[];
  /** The platform's name for showing a file in its folder. */
  revealLabel: string;
  run: RunCommand;
}

export function RecentFiles({ recent, revealLabel, run }: RecentFilesProps) {
  return (
    <Section title="Recent files">
      {recent.length === 0 ? (
        <p className="body empty text-secondary">
          Nothing received yet. Scans you send from your phone appear here.
        </p>
      ) : (
        <ul className="list">
          {recent.slice(0, RECENT_SHOWN).map((file) => (
            <li className="list-item" key={file.transferId}>
              <div className="lead">
                <Icon icon={icons.fileText} />
              </div>
              <div className="grow stack">
                <span className="body strong ellipsis" title={file.name}>
                  {file.name}
                </span>
                <span className="caption">
                  {formatWhen(file.savedAtMs)} ·{' '}
                  {file.exists ? formatSize(file.size) : 'Moved or deleted'}
                </span>
              </div>
              <IconButton
                icon={icons.folderOpen}
                label={`${revealLabel}: ${file.name}`}
                disabled={!file.exists}
                onClick={() => run(api.revealFile(file.transferId))}
              />
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}
