// A modal question: Cancel has the focus; Cancel, Escape and a press outside the dialog close it.
import { useEffect, useId, useRef } from 'react';
import { Button } from './components';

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
