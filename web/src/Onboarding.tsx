import { useState } from 'react';
import { api } from './bridge';
import { Banner, Button, FolderBox, Wordmark } from './Shared';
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

  // A failure shows on the pairing screen, which stays for another try.
  const finish = () => api.finishOnboarding().then(onSnapshot);

  if (step === 'pair') {
    return (
      <PairPhone folderLabel={snapshot.folderLabel} backLabel="Skip for now" onDone={finish} />
    );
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
        {!folderOk && (
          <p className="caption field-error">This folder is not available. Choose another one.</p>
        )}
      </FolderBox>
      {error && <Banner kind="error" text={error} onClose={clearError} />}
      <div className="footer">
        <Button
          variant="primary"
          label="Continue"
          disabled={!folderOk}
          onClick={() => setStep('pair')}
        />
      </div>
    </div>
  );
}
