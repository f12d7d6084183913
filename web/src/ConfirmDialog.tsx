// A modal question: Cancel has the focus; Cancel, Escape and a press outside the dialog close it.
// The browser's own modal dialog keeps the focus inside while it is open (the page behind is
// inert) and its backdrop is the scrim.
import {
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type SyntheticEvent,
} from 'react';
import { Button } from './Shared';

interface ConfirmDialogProps {
  title: string;
  body: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  /** Gets the focus back when the dialog closes: the control that opened it. */
  opener: HTMLElement;
}

export function ConfirmDialog({
  title,
  body,
  confirmLabel,
  onConfirm,
  onCancel,
  opener,
}: ConfirmDialogProps) {
  const titleId = useId();
  const bodyId = useId();
  const dialog = useRef<HTMLDialogElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  // Opened by a click, the focused button shows no ring until a key is pressed, as after any
  // click; opened by keyboard, it does. (WebKitGTK draws the ring on the button that showModal()
  // focuses either way.)
  const [quietFocus, setQuietFocus] = useState(() => !opener.matches(':focus-visible'));

  // Before the browser paints, so the dialog never shows unopened. The opener gets the focus back
  // when the dialog goes: close() alone would give it to what had the focus before, which after a
  // click is nothing in WebKitGTK (a click does not focus a button there).
  useLayoutEffect(() => {
    const element = dialog.current;
    if (!element) return;
    element.showModal();
    cancelButton.current?.focus();
    return () => {
      element.close();
      if (opener.isConnected) opener.focus();
    };
  }, [opener]);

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
    setQuietFocus(false);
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
      data-quiet-focus={quietFocus || undefined}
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
