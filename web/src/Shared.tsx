// Small building blocks shared by the screens.
import { useId, type ComponentProps, type ReactNode } from 'react';
import {
  Check,
  ChevronLeft,
  CircleCheck,
  CircleExclamationPoint,
  CirclePause,
  Copy,
  FileText,
  Folder,
  FolderOpen,
  FolderX,
  QrCode,
  RefreshCw,
  Smartphone,
  X,
  type LucideIcon,
} from 'lucide-react';

export const icons = {
  check: Check,
  chevronLeft: ChevronLeft,
  circleCheck: CircleCheck,
  circleExclamationPoint: CircleExclamationPoint,
  circlePause: CirclePause,
  copy: Copy,
  fileText: FileText,
  folder: Folder,
  folderOpen: FolderOpen,
  folderX: FolderX,
  qrCode: QrCode,
  refreshCw: RefreshCw,
  smartphone: Smartphone,
  x: X,
} satisfies Record<string, LucideIcon>;

export function Icon({ icon: Glyph, size = 20 }: { icon: LucideIcon; size?: number }) {
  return <Glyph size={size} strokeWidth={1.75} aria-hidden="true" />;
}

type ButtonVariant = 'primary' | 'secondary' | 'quiet' | 'ink';

interface ButtonProps extends Omit<ComponentProps<'button'>, 'children'> {
  variant?: ButtonVariant;
  small?: boolean;
  icon?: LucideIcon;
  label: ReactNode;
}

export function Button({
  variant = 'secondary',
  small = false,
  icon,
  label,
  className,
  type,
  ...rest
}: ButtonProps) {
  const classes = ['btn', `btn-${variant}`];
  if (small) classes.push('btn-small');
  if (className) classes.push(className);
  return (
    <button type={type ?? 'button'} className={classes.join(' ')} {...rest}>
      {icon && <Icon icon={icon} size={variant === 'primary' ? 22 : 20} />}
      {label}
    </button>
  );
}

interface IconButtonProps extends Omit<ComponentProps<'button'>, 'children'> {
  icon: LucideIcon;
  label: string;
}

export function IconButton({ icon, label, ...rest }: IconButtonProps) {
  return (
    <button type="button" className="icon-btn" aria-label={label} title={label} {...rest}>
      <Icon icon={icon} />
    </button>
  );
}

interface BannerProps {
  kind: 'error' | 'success';
  text: string;
  onClose?: () => void;
  /** Stays in view at the bottom of the window, wherever the screen is scrolled. */
  floating?: boolean;
}

export function Banner({ kind, text, onClose, floating = false }: BannerProps) {
  const classes = `banner banner-${kind} fade-in${floating ? ' banner-floating' : ''}`;
  return (
    <div className={classes} role={kind === 'error' ? 'alert' : 'status'}>
      <Icon icon={kind === 'error' ? icons.circleExclamationPoint : icons.circleCheck} />
      <p className="body grow">{text}</p>
      {onClose && <IconButton icon={icons.x} label="Dismiss" onClick={onClose} />}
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

interface FolderBoxProps {
  /** Id of the label above the box, which names the box. */
  labelId: string;
  label: string;
  folder: string;
  folderLabel: string;
  /** Drawn inside the box, after the folder. */
  action?: ReactNode;
  /** Drawn under the box. */
  children?: ReactNode;
}

/** The destination folder under its label: its short label shown, the full path as the title. */
export function FolderBox({
  labelId,
  label,
  folder,
  folderLabel,
  action,
  children,
}: FolderBoxProps) {
  return (
    <div className="stack gap-8">
      <span className="label" id={labelId}>
        {label}
      </span>
      <div className="path-box" aria-labelledby={labelId}>
        <Icon icon={icons.folder} />
        <span className="body grow break selectable" title={folder}>
          {folderLabel}
        </span>
        {action}
      </div>
      {children}
    </div>
  );
}

// A rounded tile with a page cut out of it and one line across the page.
const MARK_PATH =
  'M32 0H103A32 32 0 0 1 135 32V103A32 32 0 0 1 103 135H32A32 32 0 0 1 0 103V32A32 32 0 0 1 32 0Z' +
  'M40 27H78L95 44V108H40Z' +
  'M52 66H83V74H52Z';

// "ruskel" in Manrope Bold, as outlines so that it needs no font.
const WORD_PATH =
  'M14.1 138.2L0 138.2L0 75.1L12.4 75.1L12.4 90.5L10.9 88.5Q12.1 85.4 14 82.8Q16 80.2 18.7 78.5Q21.1 76.9 23.9 76Q26.7 75.1 29.7 74.9Q32.7 74.7 35.5 75.1L35.5 88.3Q32.7 87.5 29 87.8Q25.4 88 22.5 89.8Q19.6 91.4 17.7 93.8Q15.9 96.3 15 99.4Q14.1 102.5 14.1 106.1L14.1 138.2' +
  'M70.2 140Q63.2 140 58.7 137.7Q54.1 135.3 51.4 131.7Q48.7 128.1 47.5 124Q46.2 119.9 45.8 116.3Q45.4 112.6 45.4 110.3L45.4 75.1L59.7 75.1L59.7 105.5Q59.7 108.4 60.1 112.1Q60.5 115.7 62 119.1Q63.5 122.4 66.4 124.6Q69.4 126.7 74.4 126.7Q77.1 126.7 79.7 125.9Q82.3 125 84.4 122.9Q86.6 120.7 87.9 117Q89.1 113.3 89.1 107.5L97.5 111.1Q97.5 119.2 94.4 125.7Q91.2 132.2 85.2 136.1Q79.1 140 70.2 140' +
  'M103.3 138.2L90.8 138.2L90.8 118.6L89.1 118.6L89.1 75.1L103.3 75.1L103.3 138.2' +
  'M144 139.9Q132.3 139.9 125 134.7Q117.7 129.4 116.1 119.9L130.5 117.7Q131.6 122.4 135.4 125.1Q139.2 127.7 144.9 127.7Q150 127.7 152.8 125.7Q155.6 123.7 155.6 120.2Q155.6 118.1 154.6 116.7Q153.5 115.4 150.1 114.2Q146.6 113 139.5 111.1Q131.6 109 126.9 106.6Q122.2 104.2 120.2 100.8Q118.2 97.5 118.2 92.8Q118.2 86.9 121.2 82.5Q124.3 78.1 129.9 75.8Q135.4 73.4 143 73.4Q150.3 73.4 156 75.7Q161.7 77.9 165.2 82.1Q168.7 86.4 169.5 92L155.2 94.6Q154.6 90.6 151.5 88.2Q148.4 85.9 143.2 85.6Q138.2 85.3 135.2 87.1Q132.2 88.9 132.2 92.1Q132.2 93.9 133.4 95.2Q134.6 96.5 138.3 97.7Q142 99 149.4 100.9Q156.9 102.8 161.4 105.3Q166 107.8 168 111.2Q170 114.7 170 119.6Q170 129.1 163.1 134.5Q156.2 139.9 144 139.9' +
  'M197.1 138.2L182.7 138.2L182.8 54.1L197.1 54.1L197.1 105.5L220.1 75.1L237.7 75.1L213.2 106.7L239.8 138.2L221.2 138.2L197.1 107.8L197.1 138.2' +
  'M273.1 139.9Q263.6 139.9 256.3 135.8Q249.1 131.7 245 124.3Q241 116.9 241 107.4Q241 97 244.9 89.4Q248.9 81.8 256 77.6Q263 73.4 272.3 73.4Q282.1 73.4 289 78Q295.8 82.6 299.2 90.9Q302.5 99.3 301.7 110.6L287.7 110.6L287.7 105.4Q287.7 95.2 284.1 90.4Q280.6 85.7 272.9 85.7Q264.3 85.7 260.1 91.1Q255.9 96.4 255.9 106.7Q255.9 116.2 260.1 121.5Q264.3 126.7 272.3 126.7Q277.5 126.7 281.3 124.4Q285.1 122.1 287.1 117.8L301 122Q297.4 130.5 289.8 135.2Q282.2 139.9 273.1 139.9' +
  'M294.8 110.6L251.4 110.6L251.4 100L294.8 100L294.8 110.6' +
  'M330 138.2L315.9 138.2L315.9 52.4L330 52.4';

export function Wordmark({ height, title = 'ruskel' }: { height: number; title?: string }) {
  return (
    <svg
      viewBox="0 0 499.30 145"
      height={height}
      width={(height * 499.3) / 145}
      role="img"
      aria-label={title}
      fill="currentColor"
    >
      <path fillRule="evenodd" transform="translate(0 5)" d={MARK_PATH} />
      <g transform="translate(164 0)">
        <path d={WORD_PATH} />
      </g>
    </svg>
  );
}
