import { Button, Icon, icons, Section } from './Shared';
import { formatLastSeen } from './format';
import type { PhoneView } from './types';

interface PairedPhonesProps {
  phones: PhoneView[];
  /** Asks to remove a phone; the home screen confirms it first, then focuses the button again. */
  onRemove: (phone: PhoneView, button: HTMLButtonElement) => void;
}

export function PairedPhones({ phones, onRemove }: PairedPhonesProps) {
  return (
    <Section title="Paired phones">
      {phones.length === 0 ? (
        <p className="body empty text-secondary">
          No phones yet. Pair a phone to start receiving scans.
        </p>
      ) : (
        <ul className="list">
          {phones.map((phone) => (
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
                onClick={(event) => onRemove(phone, event.currentTarget)}
              />
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}
