import { useState, type FormEvent } from 'react';
import { api } from './bridge';
import { Button, Section, Switch } from './Shared';
import type { Snapshot } from './types';
import { useCommand, type RunCommand } from './useCommand';

const NAME_MAX_LENGTH = 63;

interface SettingsProps {
  snapshot: Snapshot;
  onSnapshot: (snapshot: Snapshot) => void;
  run: RunCommand;
}

export function Settings({ snapshot, onSnapshot, run }: SettingsProps) {
  return (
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
        <ComputerNameForm displayName={snapshot.displayName} onSnapshot={onSnapshot} />
      </div>
    </Section>
  );
}

interface ComputerNameFormProps {
  displayName: string;
  onSnapshot: (snapshot: Snapshot) => void;
}

// Its failures show under the field, not in the screen's action banner.
function ComputerNameForm({ displayName, onSnapshot }: ComputerNameFormProps) {
  const [editedName, setEditedName] = useState(displayName);
  const [shownName, setShownName] = useState(displayName);
  const rename = useCommand(onSnapshot);

  // A new name from the native side replaces whatever the user was typing.
  if (displayName !== shownName) {
    setShownName(displayName);
    setEditedName(displayName);
  }

  const save = (event: FormEvent) => {
    event.preventDefault();
    rename.run(api.setDisplayName(editedName));
  };

  return (
    <form className="field" onSubmit={save}>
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
          aria-describedby={rename.error ? 'computer-name-error' : 'computer-name-help'}
          aria-invalid={rename.error ? true : undefined}
        />
        {editedName.trim() !== displayName && <Button type="submit" small label="Save" />}
      </div>
      {rename.error && (
        <span className="caption field-error" id="computer-name-error">
          {rename.error}
        </span>
      )}
    </form>
  );
}
