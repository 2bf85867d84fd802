import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { loadCatalogue } from '../i18n/catalogue';
import { chooseLanguage } from '../i18n/language';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { ConfirmDialogProvider } from '../shell/providers/ConfirmDialogProvider';
import { ThemeProvider } from '../shell/providers/ThemeProvider';
import { ToastProvider } from '../shell/providers/ToastProvider';
import '../styles.css';
import './styleguide.css';
import { StyleGuide } from './StyleGuide';

void loadCatalogue(chooseLanguage()).then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <ThemeProvider>
        <LanguageProvider>
          <ToastProvider>
            <ConfirmDialogProvider>
              <StyleGuide />
            </ConfirmDialogProvider>
          </ToastProvider>
        </LanguageProvider>
      </ThemeProvider>
    </StrictMode>,
  ),
);
