// A modal question: Cancel has the focus; Cancel, Escape and a press outside the dialog close it.
// The browser's own modal dialog keeps the focus inside while it is open (the page behind is
// inert) and its backdrop is the scrim.
import {
  useId,
  useLayoutEffect,
  useRef,
  type KeyboardEvent,
  type MouseEvent,
  type SyntheticEvent,
} from 'react';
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
  const dialog = useRef<HTMLDialogElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);

  // Before the browser paints, so the dialog never shows unopened. Closing it when it goes gives
  // the focus back to what had it before (the button that opened it); done here as well, for
  // web views whose close() does not.
  useLayoutEffect(() => {
    const element = dialog.current;
    if (!element) return;
    const opener = document.activeElement;
    element.showModal();
    cancelButton.current?.focus();
    return () => {
      element.close();
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, []);

  // Escape: the browser would close the dialog itself; the screen's state closes it instead.
  const cancelByKey = (event: SyntheticEvent) => {
    event.preventDefault();
    onCancel();
  };
  // The browser may still close it on its own (a repeated Escape); the screen follows.
  const closedByBrowser = (event: SyntheticEvent<HTMLDialogElement>) => {
    if (!event.currentTarget.open) onCancel();
  };
  // The modal dialog makes the page behind inert, but Tab past its last button would leave the
  // page for the browser's own controls: it wraps round to the first instead (and Shift+Tab back).
  const keepTabInside = (event: KeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== 'Tab') return;
    const buttons = [...event.currentTarget.querySelectorAll('button')];
    const edge = event.shiftKey ? buttons[0] : buttons.at(-1);
    if (document.activeElement === edge) {
      event.preventDefault();
      (event.shiftKey ? buttons.at(-1) : buttons[0])?.focus();
    }
  };
  // A press on the backdrop reaches the dialog element from outside its box.
  const pressOutside = (event: MouseEvent<HTMLDialogElement>) => {
    if (event.target !== event.currentTarget) return;
    const box = event.currentTarget.getBoundingClientRect();
    const inside =
      event.clientX >= box.left &&
      event.clientX <= box.right &&
      event.clientY >= box.top &&
      event.clientY <= box.bottom;
    if (!inside) onCancel();
  };

  return (
    <dialog
      ref={dialog}
      className="dialog"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby={titleId}
      aria-describedby={bodyId}
      onCancel={cancelByKey}
      onClose={closedByBrowser}
      onKeyDown={keepTabInside}
      onMouseDown={pressOutside}
    >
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
    </dialog>
  );
}
