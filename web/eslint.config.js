// The page's lint rules: ESLint's and typescript-eslint's recommended sets, the rules of hooks,
// and the boundaries between the page's modules (no-restricted-imports, below).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const boundary = {
  errorText: {
    name: './bridge',
    importNames: ['errorText'],
    message: "A command's failure reaches the screens through useCommand, the one error path.",
  },
  preview: {
    name: './preview',
    message: 'The preview backend stands in for the native side behind the bridge only.',
  },
  icons: { name: 'lucide-react', message: 'Icons come from the `icons` table of Shared.tsx.' },
  bridge: {
    name: './bridge',
    message: 'Shared pieces draw what they are given; the screens call the native side.',
  },
  useCommand: {
    name: './useCommand',
    message: 'Shared pieces draw what they are given; the screens run the commands.',
  },
};
const restrict = (...paths) => ({ 'no-restricted-imports': ['error', { paths }] });

export default tseslint.config(
  { ignores: ['dist/', 'test-dist/', 'screenshots/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  { languageOptions: { globals: { ...globals.browser, ...globals.node } } },
  {
    files: ['src/**/*.{ts,tsx}'],
    extends: [reactHooks.configs.flat.recommended],
    rules: restrict(boundary.errorText, boundary.preview, boundary.icons),
  },
  { files: ['src/useCommand.ts'], rules: restrict(boundary.preview, boundary.icons) },
  { files: ['src/bridge.ts'], rules: restrict(boundary.icons) },
  {
    files: ['src/Status.tsx', 'src/format.ts', 'src/progress.ts', 'src/types.ts'],
    rules: restrict(boundary.bridge, boundary.useCommand, boundary.preview, boundary.icons),
  },
  {
    files: ['src/Shared.tsx'],
    rules: restrict(boundary.bridge, boundary.useCommand, boundary.preview),
  },
  // A module's tests reach into it.
  { files: ['src/**/*.test.ts'], rules: { 'no-restricted-imports': 'off' } },
);
