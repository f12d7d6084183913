import { useState } from 'react';
import { api } from './bridge';
import { Banner, Button, FolderBox, Wordmark } from './components';
import { PairPhone } from './PairPhone';
import type { Snapshot } from './types';
import { useCommand } from './useCommand';

interface OnboardingProps {
  snapshot: Snapshot;
  onSnapshot: (snapshot: Snapshot) => void;
}

export function Onboarding({ snapshot, onSnapshot }: OnboardingProps) {
  const [step, setStep] = useState<'folder' | 'pair'>('folder');
  const { run, error, clearError } = useCommand(onSnapshot);

  // Only the folder step shows the error, and there is no way back to it: a failure here leaves
  // the user on the pairing screen to try again.
  const finish = () => run(api.finishOnboarding());

  if (step === 'pair') {
    return <PairPhone folderLabel={snapshot.folderLabel} backLabel="Skip for now" onDone={finish} />;
  }

  const folderOk = snapshot.folderState === 'ok';
  return (
    <div className="stack fill-height gap-32 fade-in">
      <div className="stack gap-24 intro">
        <span className="wordmark">
          <Wordmark height={56} />
        </span>
        <h1 className="display">Scans from your phone, saved here.</h1>
      </div>
      <FolderBox
        labelId="folder-label"
        label="Save scans to"
        folder={snapshot.folder}
        folderLabel={snapshot.folderLabel}
        action={<Button small label="Change" onClick={() => run(api.chooseFolder())} />}
      >
        {!folderOk && <p className="caption field-error">This folder is not available. Choose another one.</p>}
      </FolderBox>
      {error && <Banner kind="error" text={error} onClose={clearError} />}
      <div className="footer">
        <Button variant="primary" label="Continue" disabled={!folderOk} onClick={() => setStep('pair')} />
      </div>
    </div>
  );
}
